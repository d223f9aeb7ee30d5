// Handshake nudging and the endpoints the device learned by itself.

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/learned.h"
#include "platform/system.h"
#include "wireguard/uapi.h"

namespace cwent::engine {
namespace {

constexpr const char* kLearnedFile = "learned-endpoints.json";
constexpr base::Duration kFirstHandshakeDelay = base::Duration::Milliseconds(300);
// Requests can go out no more finely than this tick, so a want that falls due between ticks waits
// for the following one.
constexpr base::Duration kRequestTick = base::Duration::Seconds(1);
// Serves twice: as the fixed pause after a failed request and as the first back-off step after a
// successful one.
constexpr base::Duration kRequestRetry = base::Duration::Seconds(1);
constexpr base::Duration kRequestMaxWait = base::Duration::Seconds(30);

// The first 6 bytes of a key, as the log lines name a peer.
std::string shortKey(const RawKey& k) { return base::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(k.data()), 6)); }

}  // namespace

// Does nothing for a key that doesn't decode or a peer the device doesn't have; the results of
// both sends are ignored.
void Engine::kick(wireguard::Device& dev, const std::string& public_key) {
  auto k = decodeKey(public_key);
  if (!k.ok() || !dev.HasPeer(*k)) return;
  dev.SendKeepalive(*k);
  dev.SendHandshakeInitiation(*k);
}

// Arms a one-shot check rather than initiating now. The callback holds only weak pointers, so a
// pending timer keeps neither the engine nor the device alive.
void Engine::firstHandshake(const DevicePtr& dev, const std::string& public_key, const std::string& endpoint) {
  auto k = decodeKey(public_key);
  if (!k.ok()) return;
  std::weak_ptr<Engine> self = weak_from_this();
  std::weak_ptr<wireguard::Device> armed = dev;
  RawKey key = *k;
  opt_.AfterFunc(kFirstHandshakeDelay, [self, armed, key, endpoint] {
    auto e = self.lock();
    if (!e) return;
    auto open = e->device();
    auto d = armed.lock();
    // The device may have been closed or replaced during the delay; the check counts only for the
    // very device it was armed on.
    if (!open.ok() || !d || *open != d) return;
    auto ps = e->peers(*d);
    if (!ps.ok()) return;
    auto it = ps->find(wireguard::HexKey(key));
    // Initiates only if the peer still exists, has never completed a handshake and still uses the
    // endpoint this check was armed for. A moved endpoint makes this check void.
    if (it == ps->end() || it->second.LastHandshake != 0 || it->second.Endpoint != endpoint) return;
    d->ExpireCurrentKeypairs(key);
    // A true result is an error, so the log line below appears only when the initiation was sent.
    if (d->SendHandshakeInitiation(key)) return;
    e->log_->Printf("peer %s: no handshake %s after its first path %s; initiating", shortKey(key),
                    kFirstHandshakeDelay, endpoint);
  });
}

// Records or drops the wish to have a peer start the handshake. Without a peer ID there is no one
// to ask through the relay, so that also drops it.
void Engine::wantHandshake(const std::string& hex, const std::string& peer_id, bool want, const RawKey& key) {
  std::lock_guard lk(hsMu_);
  if (!want || peer_id.empty()) {
    hsWant_.erase(key);
    return;
  }
  auto it = hsWant_.find(key);
  // Only the names are refreshed: keeping next, wait and asked means repeated calls neither
  // restart the back-off nor log again.
  if (it != hsWant_.end()) {
    it->second.hex = hex;
    it->second.peerID = peer_id;
    return;
  }
  hsWant_.emplace(key, hsWant{hex, peer_id, std::nullopt, base::Duration(), false});
}

void Engine::pruneHandshakeWants(const std::set<std::string>& kept) {
  std::lock_guard lk(hsMu_);
  std::erase_if(hsWant_, [&](const auto& kv) { return !kept.count(kv.second.hex); });
}

void Engine::requestHandshakes(std::shared_ptr<overlaysock::discoBind> transport, const base::Context& stop) {
  while (opt_.Tick(kRequestTick, stop)) requestDueHandshakes(*transport, now());
}

// Runs one round in steps: collect due keys under hsMu_, query the device without it, then handle
// each key. The lock is released around RequestHandshake, so an entry can vanish meanwhile and is
// looked up afresh each time.
void Engine::requestDueHandshakes(overlaysock::discoBind& transport, base::Monotonic now) {
  std::vector<RawKey> due;
  {
    std::lock_guard lk(hsMu_);
    for (const auto& [key, w] : hsWant_) {
      // A new want has no next time and is therefore due in the first round.
      if (!w.next || *w.next <= now) due.push_back(key);
    }
  }
  if (due.empty()) return;
  auto dev = device();
  if (!dev.ok()) return;
  auto ps = peers(**dev);
  if (!ps.ok()) return;
  for (const RawKey& key : due) {
    std::string peer_id;
    {
      std::lock_guard lk(hsMu_);
      auto it = hsWant_.find(key);
      if (it == hsWant_.end()) continue;
      // A session came up and the device learned where the peer is: nothing
      // more to ask.
      auto st = ps->find(it->second.hex);
      if (st != ps->end() && !st->second.Endpoint.empty()) {
        hsWant_.erase(it);
        continue;
      }
      peer_id = it->second.peerID;
    }
    base::Error err = transport.RequestHandshake(key, peer_id);
    bool first = false;
    {
      std::lock_guard lk(hsMu_);
      auto it = hsWant_.find(key);
      if (it == hsWant_.end()) continue;
      hsWant& w = it->second;
      // A failure leaves wait and asked alone, so the back-off and the single log line start with
      // the first success.
      if (err) {
        w.next = now.Add(kRequestRetry);
        continue;
      }
      first = !w.asked;
      w.asked = true;
      // Waits run 1, 2, 4, 8, 16 s, then 32 is capped to 30. With a first success at second 1,
      // requests go out at 1, 2, 4, 8, 16, 32, 62, 92.
      w.wait = w.wait == base::Duration() ? kRequestRetry : w.wait * 2;
      if (w.wait > kRequestMaxWait) w.wait = kRequestMaxWait;
      w.next = now.Add(w.wait);
    }
    if (first) {
      log_->Printf("peer %s: no WireGuard session yet; asked it through the relay to start a handshake",
                   base::SanitizeForLog(peer_id, 64));
    }
  }
}

// Answers a peer's request by initiating, provided the device has both the peer and an endpoint
// for it. Unknown keys are ignored without a log line.
void Engine::onHandshakeRequest(const RawKey& key) {
  auto dev = device();
  if (!dev.ok() || !(*dev)->HasPeer(key)) return;
  auto ps = peers(**dev);
  if (ps.ok()) {
    auto it = ps->find(wireguard::HexKey(key));
    if (it != ps->end() && !it->second.Endpoint.empty()) {
      if ((*dev)->SendHandshakeInitiation(key)) return;
      log_->Printf("peer %s asked for a WireGuard handshake; initiating", shortKey(key));
      return;
    }
  }
  log_->Printf(
      "peer %s asked for a WireGuard handshake; no endpoint for it yet, so not initiating (the path decision will)",
      shortKey(key));
}

std::string Engine::learnedPath() const { return platform::JoinPath(opt_.StateDir, kLearnedFile); }

// Text that doesn't parse, or lacks a "peers" object, yields an empty map. A single entry with a
// bad key or a non-string value is skipped and the others are kept.
Learned parseLearned(std::string_view text) {
  Learned learned;
  auto j = base::ParseFirstJson(text);
  if (!j.ok() || !j->is_object()) return learned;
  auto peers = j->find("peers");
  if (peers == j->end() || !peers->is_object()) return learned;
  for (const auto& [hex, ep] : peers->items()) {
    if (!ep.is_string() || !wireguard::ParseHexKey(hex).ok()) continue;
    learned[hex] = ep.get<std::string>();
  }
  return learned;
}

base::Result<std::string> formatLearned(const Learned& learned) {
  auto text = base::MarshalIndent([&](base::JsonWriter& w) {
    w.BeginObject();
    w.StringMap("peers", learned, base::EmptyAs::kEmpty);
    w.EndObject();
  });
  if (!text.ok()) return text.error();
  return *text + "\n";
}

// Sets savedLearned_, which saveLearned guards with mu_, without locking here, so the caller must
// hold mu_. A missing, unreadable or empty file leaves both maps as they were.
void Engine::loadLearnedLocked() {
  if (opt_.StateDir.empty()) return;
  auto data = base::ReadFileNoFollow(learnedPath(), 4 << 20);
  if (!data.ok()) return;
  Learned learned = parseLearned(*data);
  if (learned.empty()) return;
  carried_ = learned;
  // Starting from the file's content keeps the first saveLearned from rewriting an identical file.
  savedLearned_ = learned;
}

void Engine::saveLearned(wireguard::Device& dev, const std::vector<dataplane::PeerConfig>& desired) {
  if (opt_.StateDir.empty()) return;
  auto ps = peers(dev);
  if (!ps.ok()) return;
  std::map<std::string, std::string> learned;
  for (const auto& p : desired) {
    // An endpoint given in the configuration isn't learned, so it stays out of the file.
    if (!base::TrimSpace(p.Endpoint).empty()) continue;
    auto hex = keyHex(p.PublicKey);
    if (!hex.ok()) continue;
    auto it = ps->find(*hex);
    if (it != ps->end() && !it->second.Endpoint.empty()) learned[*hex] = it->second.Endpoint;
  }
  {
    std::lock_guard lk(mu_);
    // Comparing whole maps skips the write when nothing changed; an entry that disappeared counts
    // as a change too. The file itself is written after mu_ is released.
    if (learned == savedLearned_) return;
    savedLearned_ = learned;
  }
  auto text = formatLearned(learned);
  base::Error err = text.ok() ? base::WriteFileAtomic(learnedPath(), *text, 0600) : text.error();
  if (err) log_->Printf("warning: save %s: %v", kLearnedFile, err);
}

}  // namespace cwent::engine
