/*
 * Turns key, endpoint and peer data into the texts the WireGuard device takes, and the device's
 * answers back into structs. Key texts pass through decodeKey, which keyHex and PublicKey build on
 * and through which LoadOrCreateKey rejects a bad file. For peers, cleanPeer reduces the wanted
 * data to canonical IPv4, peerConfig writes it, and parsePeers reads the device's state, whose
 * prefixes staleAllowedIPsConfig compares with the wanted ones. Nothing is kept in memory between
 * calls; only the key file outlives one.
 */
#include "engine/texts.h"

#include <charconv>
#include <set>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "netcheck/netcheck.h"
#include "platform/system.h"
#include "wireguard/uapi.h"

namespace cwent::engine {
namespace {

// Outside texts in log lines and errors are clipped to this many bytes.
constexpr int kClip = 64;

void wipe(std::string& s) { crypto::Wipe({reinterpret_cast<uint8_t*>(s.data()), s.size()}); }

bool plainIPv4(std::string_view text, base::IPv4Addr& out) {
  auto a = base::IPv4Addr::Parse(text);
  if (!a.ok()) return false;
  out = *a;
  return true;
}

}  // namespace

base::Result<RawKey> decodeKey(std::string_view text) {
  auto raw = base::DecodeStd(base::TrimSpace(text));
  if (!raw.ok()) return base::Errorf("invalid WireGuard key: %w", raw.error());
  if (raw->size() != 32) return base::Errorf("invalid WireGuard key length %d", raw->size());
  RawKey k;
  std::copy(raw->begin(), raw->end(), k.begin());
  crypto::Wipe(*raw);
  return k;
}

base::Result<std::string> keyHex(std::string_view text) {
  auto k = decodeKey(text);
  if (!k.ok()) return k.error();
  std::string hex = wireguard::HexKey(*k);
  crypto::Wipe(*k);
  return hex;
}

std::string generatePrivateKey() {
  RawKey k{};
  crypto::RandomBytes(k);
  // X25519 clamping of the little-endian scalar: the low three bits and the top bit are cleared,
  // and the bit below the top is set. A first byte of 0xff becomes 0xf8; a last byte of 0xff
  // becomes 0x7f.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  std::string text = base::EncodeStd(k);
  crypto::Wipe(k);
  return text;
}

base::Result<std::string> PublicKey(std::string_view private_key) {
  auto k = decodeKey(private_key);
  if (!k.ok()) return k.error();
  std::string pub = base::EncodeStd(crypto::X25519PublicKey(*k));
  crypto::Wipe(*k);
  return pub;
}

base::Result<KeyPair> LoadOrCreateKey(const std::string& dir) {
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  std::string path = platform::JoinPath(dir, kKeyFileName);
  KeyPair kp;
  auto data = base::ReadFileNoFollow(path, 4096);
  if (!data.ok()) {
    // Only a missing file leads to a new key. Any other read error is returned, so an existing key
    // is not replaced just because it could not be read.
    if (!base::IsNotExist(data.error())) return data.error();
    kp.private_key = generatePrivateKey();
    std::string text = kp.private_key + "\n";
    // The result is held rather than returned at once, so that text is wiped on failure too.
    base::Error err = base::WriteFileAtomic(path, text, 0600);
    wipe(text);
    if (err) return err;
  } else {
    kp.private_key = std::string(base::TrimSpace(*data));
    wipe(*data);
  }
  // The public key is derived on each load, not stored, which also validates the file's text
  // before it is handed out.
  auto pub = PublicKey(kp.private_key);
  if (!pub.ok()) {
    wipe(kp.private_key);
    return base::Errorf("%s: %w", path, pub.error());
  }
  kp.public_key = *pub;
  return kp;
}

bool isNodeID(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> resolveEndpoint(std::string_view text, const LookupFunc& lookup) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string();
  constexpr std::string_view kRelay = "relay:";
  // Relay paths are recognised before any parsing as host and port, so relay:n1 never reaches the
  // look-up. A bare relay: is an error, as a node ID cannot be empty.
  if (t.size() >= kRelay.size() && t.substr(0, kRelay.size()) == kRelay) {
    if (!isNodeID(t.substr(kRelay.size()))) return base::Errorf("relay endpoint %.*q: not a node ID", kClip, t);
    return std::string(t);
  }
  // A literal is taken as it is; only a name is looked up, within the
  // look-up's own time-out, so a dead resolver cannot stall a pass.
  auto ap = netcheck::resolve(t, lookup);
  if (!ap.ok()) return base::Errorf("resolve endpoint %.*q: %w", kClip, t, ap.error());
  return ap->Unmap().String();
}

// Expects the output of resolveEndpoint: the prefix test relies on the text being trimmed already.
bool holdsDirect(std::string_view resolved) { return !resolved.empty() && !resolved.starts_with("relay:"); }

// Works line by line, with cur as the peer the following lines belong to; pointers into a std::map
// stay valid while others are inserted. Lines before the first public_key, without an equals sign
// or with an unknown key are skipped.
std::map<std::string, peerState> parsePeers(std::string_view text) {
  std::map<std::string, peerState> out;
  peerState* cur = nullptr;
  auto number = [](std::string_view v) -> int64_t {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number: 2x, an empty value and one out of range all give 0.
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    return n;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > 65536) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      cur = &out[std::string(value)];
      *cur = peerState{};
      continue;
    }
    if (!cur) continue;
    if (key == "endpoint") {
      cur->Endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      cur->AllowedIPs.emplace_back(value);
    } else if (key == "last_handshake_time_sec") {
      // Seconds and nanoseconds arrive on separate lines and are summed, in either order: 2 and 5
      // give 2000000005.
      cur->LastHandshake += number(value) * 1000000000;
    } else if (key == "last_handshake_time_nsec") {
      cur->LastHandshake += number(value);
    }
  }
  return out;
}

std::string allowedText(const std::string& entry) {
  return entry.find('/') == std::string::npos ? entry + "/32" : entry;
}

base::Result<base::IPv4Prefix> allowedPrefix(const std::string& entry) {
  return base::IPv4Prefix::Parse(allowedText(entry));
}

std::string keyConfig(const std::string& hex_private_key, int listen_port) {
  return base::Sprintf("private_key=%s\nlisten_port=%d\n", hex_private_key, listen_port);
}

std::string peerConfig(const std::string& hex, const std::string& address, const std::string& endpoint,
                       bool keepalive, const std::vector<std::string>& allowed) {
  // public_key must come first, since the lines after it apply to that peer. Prefixes are only
  // added here; staleAllowedIPsConfig writes the text that takes old ones away.
  std::string s = base::Sprintf("public_key=%s\nallowed_ip=%s/32\n", hex, address);
  for (const auto& a : allowed) s += "allowed_ip=" + allowedText(a) + "\n";
  if (!endpoint.empty()) s += "endpoint=" + endpoint + "\n";
  if (keepalive) s += "persistent_keepalive_interval=20\n";
  return s;
}

std::string staleAllowedIPsConfig(const std::string& hex, const std::string& address,
                                  const std::vector<std::string>& current, const std::vector<std::string>& wanted) {
  auto own = base::IPv4Prefix::Parse(address + "/32");
  if (!own.ok()) return "";
  std::set<base::IPv4Prefix> keep = {own->Masked()};
  for (const auto& w : wanted) {
    if (auto p = allowedPrefix(w); p.ok()) keep.insert(p->Masked());
  }
  std::string lines;
  for (const auto& c : current) {
    auto p = base::IPv4Prefix::Parse(c);
    // Entries that do not parse as IPv4, such as fd00::/64, are left on the device.
    if (!p.ok() || keep.count(p->Masked())) continue;
    lines += "allowed_ip=-" + p->Masked().String() + "\n";
  }
  if (lines.empty()) return "";
  return "public_key=" + hex + "\n" + lines;
}

std::string removePeerConfig(const std::string& hex) { return "public_key=" + hex + "\nremove=true\n"; }

bool cleanPeer(const dataplane::PeerConfig& in, dataplane::PeerConfig& out,
               const std::function<void(const std::string&)>& logOnce) {
  base::IPv4Addr addr;
  if (!plainIPv4(in.Address, addr)) {
    logOnce(base::Sprintf("peer %.*q skipped: its address is not an IPv4 address", kClip, in.Address));
    return false;
  }
  // out is cleared only once the address has passed, so a refused peer leaves it as it was. in and
  // out must be different objects, because in is still read after this.
  out = dataplane::PeerConfig{};
  out.PublicKey = in.PublicKey;
  out.Endpoint = in.Endpoint;
  out.PeerID = in.PeerID;
  out.Address = addr.String();
  for (const auto& extra : in.ExtraAddresses) {
    base::IPv4Addr a;
    if (!plainIPv4(extra, a)) {
      logOnce(base::Sprintf("address %.*q of peer %s skipped: not an IPv4 address", kClip, extra, out.Address));
      continue;
    }
    out.ExtraAddresses.push_back(a.String());
  }
  for (const auto& r : in.Routes) {
    auto p = base::IPv4Prefix::Parse(r.Prefix);
    if (!p.ok()) {
      logOnce(base::Sprintf("route %.*q of peer %s skipped: not an IPv4 prefix", kClip, r.Prefix, out.Address));
      continue;
    }
    out.Routes.push_back(dataplane::Route{p->Masked().String(), r.NetworkID});
  }
  return true;
}

std::vector<std::string> routePrefixes(const std::vector<dataplane::Route>& routes) {
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.push_back(r.Prefix);
  return out;
}

}  // namespace cwent::engine
