// The overlay socket's receive sort over a mixed batch from the UDP
// transport (WireGuard, disco, binding answers, relay frames and other
// bytes, from a few sources one of which is the relay), through the plain
// and the large receive form. What is passed up, in what form, with which
// endpoint, matches a simple model of the sort; what is held back sends
// nothing, for none of it is signed by a known peer.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz_util.h"
#include "overlaysock/overlaysock.h"

namespace {

using namespace cwent;
using Bytes = std::vector<uint8_t>;

// The transport's own endpoint: four address bytes, then the port little-endian.
class SourceEndpoint : public platform::Endpoint {
 public:
  SourceEndpoint(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
      : bytes_{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d),
               static_cast<char>(port & 0xff), static_cast<char>(port >> 8)},
        text_(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d) + ":" +
              std::to_string(port)) {}
  void ClearSrc() override {}
  std::string DstIP() const override { return ""; }
  std::string DstToBytes() const override { return bytes_; }
  std::string DstToString() const override { return text_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }
  const std::string& text() const { return text_; }

 private:
  std::string bytes_, text_;
};

// Sources by index; the first is the relay, the last is no endpoint at all.
constexpr size_t kRelaySource = 0;
constexpr size_t kSources = 6;

struct Datagram {
  Bytes bytes;
  size_t source = 0;
};

// One batch handed out once by each receive form; then the transport is closed.
struct Script {
  std::vector<platform::EndpointPtr> sources;
  std::vector<Datagram> batch;
  // The large form: the buffer of each datagram, and entries that name no
  // datagram (out of range), by position.
  std::vector<uint32_t> buffer_of;
  std::vector<bool> bogus;
  bool handed = false;
  std::mutex mu;
  size_t sends = 0;
};

class ScriptBind : public platform::Bind {
 public:
  explicit ScriptBind(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  size_t BatchSize() const override { return 64; }
  base::Error Close() override { return {}; }
  base::Result<Opened> Open(uint16_t) override {
    Opened o;
    o.port = 41641;
    auto s = s_;
    o.receivers.push_back([s](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                              std::span<platform::EndpointPtr> eps) -> base::Result<int> {
      if (s->handed) return platform::kErrNetClosed;
      s->handed = true;
      size_t n = std::min(s->batch.size(), bufs.size());
      for (size_t i = 0; i < n; ++i) {
        const Bytes& b = s->batch[i].bytes;
        if (!b.empty()) std::memcpy(bufs[i].data(), b.data(), b.size());
        sizes[i] = static_cast<int>(b.size());
        eps[i] = s->sources[s->batch[i].source];
      }
      return static_cast<int>(n);
    });
    o.large_receivers.push_back(
        [s](std::span<std::span<uint8_t>> bufs, std::span<platform::LargeDatagram> out) -> base::Result<int> {
          if (s->handed) return platform::kErrNetClosed;
          s->handed = true;
          std::vector<uint32_t> fill(bufs.size(), 0);
          size_t n = std::min(s->batch.size(), out.size());
          for (size_t i = 0; i < n; ++i) {
            const Bytes& b = s->batch[i].bytes;
            const uint32_t k = s->buffer_of[i];
            if (!b.empty()) std::memcpy(bufs[k].data() + fill[k], b.data(), b.size());
            out[i] = {k, fill[k], static_cast<uint32_t>(b.size()), s->sources[s->batch[i].source]};
            fill[k] += static_cast<uint32_t>(b.size());
            if (s->bogus[i]) out[i].offset = static_cast<uint32_t>(bufs[k].size() + 1);
          }
          return static_cast<int>(n);
        });
    return o;
  }
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view) override {
    return base::Error::New("not used");
  }
  base::Error Send(std::span<const std::span<const uint8_t>>, const platform::EndpointPtr&) override {
    std::lock_guard lk(s_->mu);
    ++s_->sends;
    return {};
  }
  base::Error SetMark(uint32_t) override { return {}; }

 private:
  std::shared_ptr<Script> s_;
};

// A relay session whose frames are plain: byte 5 picks the peer (0xff: a
// frame with nothing to pass up; bit 0x40: the packet is its bytes twice),
// the packet follows from byte 6.
class PlainRelay : public overlaysock::RelaySession {
 public:
  stun::AddrPort Addr() const override {
    return {stun::IPAddr::V4(base::IPv4Addr::FromOctets(192, 0, 2, 1)), 3478};
  }
  std::optional<Unwrapped> handle(overlaysock::ByteView d) override { return Unwrap(d); }
  base::Error sendData(const std::string&, overlaysock::ByteView) override { return {}; }

  static std::optional<Unwrapped> Unwrap(overlaysock::ByteView d) {
    if (d.size() < 7 || d[5] == 0xff) return std::nullopt;
    Unwrapped u;
    u.peer_id = std::string("peer-") + static_cast<char>('a' + d[5] % 4);
    u.data.assign(d.begin() + 6, d.end());
    if (d[5] & 0x40) u.data.insert(u.data.end(), d.begin() + 6, d.end());
    return u;
  }
};

bool StartsWith(const Bytes& b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

struct Passed {
  Bytes bytes;
  std::string endpoint;
  bool operator==(const Passed&) const = default;
};

// The model: WireGuard's shape (three zero bytes after the type) passes up
// as it came; else disco (49 bytes or more after its magic) and binding
// answers stay; a relay frame from exactly the relay passes up its packet
// as from the peer unless that is disco or does not fit; all else passes up.
std::optional<Passed> Model(const Datagram& d, const Script& s, bool relay, size_t room) {
  if (!s.sources[d.source]) return std::nullopt;
  const Bytes& b = d.bytes;
  const std::string from = static_cast<const SourceEndpoint&>(*s.sources[d.source]).text();
  const bool wireguard = b.size() >= 4 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  if (wireguard) return Passed{b, from};
  if (b.size() >= 49 && StartsWith(b, "CWD1")) return std::nullopt;
  const uint8_t type = b.size() >= 5 && StartsWith(b, "CWR1") ? b[4] : 0;
  if (type == 10) return std::nullopt;
  if (type != 0 && relay && d.source == kRelaySource) {
    auto u = PlainRelay::Unwrap(b);
    if (!u || (u->data.size() >= 49 && StartsWith(u->data, "CWD1"))) return std::nullopt;
    if (u->data.empty() || u->data.size() > room) return std::nullopt;
    return Passed{u->data, "relay:" + u->peer_id};
  }
  return Passed{b, from};
}

Bytes Make(FuzzedDataProvider& in) {
  Bytes b;
  auto rest = [&](size_t max) {
    std::vector<uint8_t> r = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, max));
    b.insert(b.end(), r.begin(), r.end());
  };
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:  // WireGuard: type, three zero bytes; sometimes an initiation's size
      b = {in.ConsumeIntegralInRange<uint8_t>(1, 4), 0, 0, 0};
      if (in.ConsumeBool()) {
        b[0] = 1;
        b.resize(148, in.ConsumeIntegral<uint8_t>());
      } else {
        rest(120);
      }
      break;
    case 1:  // disco, around its least size
      b = {'C', 'W', 'D', '1'};
      b.resize(in.ConsumeIntegralInRange<size_t>(40, 60), in.ConsumeIntegral<uint8_t>());
      break;
    case 2:  // a relay frame of any type
    case 3: {
      b = {'C', 'W', 'R', '1', in.ConsumeBool() ? uint8_t{5} : in.ConsumeIntegralInRange<uint8_t>(0, 11)};
      b.push_back(in.ConsumeIntegral<uint8_t>());
      if (in.ConsumeBool()) {  // carrying disco
        b.insert(b.end(), {'C', 'W', 'D', '1'});
        b.resize(b.size() + in.ConsumeIntegralInRange<size_t>(40, 50), 7);
      } else {
        rest(80);
      }
      break;
    }
    default:
      rest(64);
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto s = std::make_shared<Script>();
  s->sources = {std::make_shared<SourceEndpoint>(192, 0, 2, 1, 3478),
                std::make_shared<SourceEndpoint>(198, 51, 100, 1, 51820),
                std::make_shared<SourceEndpoint>(198, 51, 100, 2, 41641),
                std::make_shared<SourceEndpoint>(203, 0, 113, 7, 3478),
                std::make_shared<SourceEndpoint>(192, 0, 2, 1, 3479),
                nullptr};
  const bool relay = in.ConsumeBool();
  const bool large = in.ConsumeBool();
  const size_t slack = in.ConsumeIntegralInRange<size_t>(0, 64);
  const int count = in.ConsumeIntegralInRange(0, 24);
  size_t longest = 0;
  for (int i = 0; i < count; ++i) {
    Datagram d;
    d.source = in.ConsumeIntegralInRange<size_t>(0, kSources - 1);
    d.bytes = Make(in);
    longest = std::max(longest, d.bytes.size());
    s->batch.push_back(std::move(d));
    s->buffer_of.push_back(in.ConsumeIntegralInRange<uint32_t>(0, 1));
    s->bogus.push_back(in.ConsumeIntegralInRange(0, 15) == 0);
  }

  overlaysock::Options opt;
  opt.transport = [s] { return std::make_unique<ScriptBind>(s); };
  auto conn = overlaysock::New(nullptr, std::move(opt));
  CWENT_FUZZ_CHECK(conn->SetPrivateKey(crypto::X25519NewPrivateKey()).ok());
  auto opened = conn->Open(0);
  CWENT_FUZZ_CHECK(opened.ok() && opened->large_receivers.size() == 1 && opened->large_receivers[0]);
  if (relay) conn->SwapRelay(std::make_shared<PlainRelay>());

  std::vector<Passed> want, got;
  std::vector<platform::EndpointPtr> got_eps;
  std::vector<size_t> want_sources;  // kSources for a relay endpoint
  if (!large) {
    // The device's buffers are never empty.
    const size_t room = std::max<size_t>(longest + slack, 1);
    for (const Datagram& d : s->batch) {
      if (auto p = Model(d, *s, relay, room)) {
        want.push_back(*p);
        want_sources.push_back(p->endpoint.starts_with("relay:") ? kSources : d.source);
      }
    }
    std::vector<Bytes> store(std::max<size_t>(s->batch.size(), 1), Bytes(room));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(bufs.size());
    std::vector<platform::EndpointPtr> eps(bufs.size());
    auto r = opened->receivers[0](bufs, sizes, eps);
    CWENT_FUZZ_CHECK(r.ok() == !want.empty());
    for (int i = 0; r.ok() && i < *r; ++i) {
      CWENT_FUZZ_CHECK(eps[i] != nullptr);
      got.push_back({Bytes(store[i].begin(), store[i].begin() + sizes[i]), eps[i]->DstToString()});
      got_eps.push_back(eps[i]);
    }
  } else {
    for (size_t i = 0; i < s->batch.size(); ++i) {
      if (s->bogus[i]) continue;
      const Datagram& d = s->batch[i];
      if (auto p = Model(d, *s, relay, d.bytes.size())) {
        want.push_back(*p);
        want_sources.push_back(p->endpoint.starts_with("relay:") ? kSources : d.source);
      }
    }
    std::vector<Bytes> store(2, Bytes(24 * 160));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<platform::LargeDatagram> out(32);
    auto r = opened->large_receivers[0](bufs, out);
    CWENT_FUZZ_CHECK(r.ok() == !want.empty());
    for (int i = 0; r.ok() && i < *r; ++i) {
      const platform::LargeDatagram& d = out[i];
      CWENT_FUZZ_CHECK(d.ep != nullptr && d.buf < bufs.size() && d.offset + d.len <= bufs[d.buf].size());
      const uint8_t* p = bufs[d.buf].data() + d.offset;
      got.push_back({Bytes(p, p + d.len), d.ep->DstToString()});
      got_eps.push_back(d.ep);
    }
  }
  CWENT_FUZZ_CHECK(got == want);
  // One endpoint object per source, the relay's paths each their own.
  std::map<size_t, const platform::Endpoint*> by_source;
  std::map<const platform::Endpoint*, size_t> source_of;
  for (size_t i = 0; i < got_eps.size(); ++i) {
    const platform::Endpoint* ep = got_eps[i].get();
    if (want_sources[i] == kSources) {
      CWENT_FUZZ_CHECK(source_of.emplace(ep, kSources).second);
      continue;
    }
    CWENT_FUZZ_CHECK(by_source.emplace(want_sources[i], ep).first->second == ep);
    CWENT_FUZZ_CHECK(source_of.emplace(ep, want_sources[i]).first->second == want_sources[i]);
  }
  {
    std::lock_guard lk(s->mu);
    CWENT_FUZZ_CHECK(s->sends == 0);
  }
  conn->Close();
  return 0;
}
