#pragma once

// Test helpers: STUN responses built byte by byte, and a PacketConn that
// plays the network, answering requests through a script.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "platform/stream.h"
#include "stun/stun.h"

namespace cwent::stun::testing {

// A message: type, the given transaction ID, and raw attribute bytes; the
// length field is computed unless length_override is set.
inline std::vector<uint8_t> Message(uint16_t type, const TxID& id, const std::vector<uint8_t>& attrs,
                                    std::optional<uint16_t> length_override = std::nullopt) {
  uint16_t len = length_override.value_or(static_cast<uint16_t>(attrs.size()));
  // Built byte by byte: g++ 12 at -O3 misreads inserts into a short vector as overruns.
  std::vector<uint8_t> m;
  m.reserve(20 + attrs.size());
  for (uint8_t b : {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(len), uint8_t{0x21}, uint8_t{0x12}, uint8_t{0xA4}, uint8_t{0x42}}) {
    m.push_back(b);
  }
  for (uint8_t b : id) m.push_back(b);
  for (uint8_t b : attrs) m.push_back(b);
  return m;
}

// One attribute with its header; the value is padded with pad_byte.
inline std::vector<uint8_t> Attr(uint16_t type, const std::vector<uint8_t>& value, uint8_t pad_byte = 0) {
  std::vector<uint8_t> a;
  a.reserve(4 + value.size() + 3);
  for (uint8_t b : {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(value.size() >> 8),
                    static_cast<uint8_t>(value.size())}) {
    a.push_back(b);
  }
  for (uint8_t b : value) a.push_back(b);
  while (a.size() % 4 != 0) a.push_back(pad_byte);
  return a;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The value of an address attribute, XORed as XOR-MAPPED-ADDRESS wants when xored.
inline std::vector<uint8_t> AddrValue(const AddrPort& a, bool xored, const TxID& id) {
  std::array<uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key.begin() + 4);
  uint16_t port = xored ? static_cast<uint16_t>(a.port ^ 0x2112) : a.port;
  std::vector<uint8_t> v = {0, static_cast<uint8_t>(a.ip.Is4() ? 1 : 2), static_cast<uint8_t>(port >> 8),
                            static_cast<uint8_t>(port)};
  auto b = a.ip.As16();
  size_t from = a.ip.Is4() ? 12 : 0;
  for (size_t k = from; k < 16; ++k) v.push_back(static_cast<uint8_t>(xored ? b[k] ^ key[k - from] : b[k]));
  return v;
}

inline std::vector<uint8_t> XorSuccess(const TxID& id, const AddrPort& mapped) {
  return Message(kBindingSuccess, id, Attr(kAttrXorMappedAddress, AddrValue(mapped, true, id)));
}

inline AddrPort AP(std::string_view ip, uint16_t port) { return AddrPort{*IPAddr::Parse(ip), port}; }

inline TxID IdOf(const std::vector<uint8_t>& request) {
  TxID id{};
  std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  return id;
}

// The network as seen from one socket. Each request sent is recorded; the
// responder may queue datagrams (with their senders) for the reads that
// follow. A read with nothing queued waits `idle` and then times out, as the
// deadline would.
class FakeConn : public PacketConn {
 public:
  struct Datagram {
    AddrPort from;
    std::vector<uint8_t> bytes;
  };
  struct Sent {
    AddrPort to;
    std::vector<uint8_t> bytes;
  };
  // Called for each request; returns the datagrams to deliver.
  using Responder = std::function<std::vector<Datagram>(const Sent& request, int index)>;

  explicit FakeConn(Responder responder = nullptr) : responder_(std::move(responder)) {}

  base::Error WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) override {
    if (send_error) return send_error;
    sent.push_back({to, std::vector<uint8_t>(datagram.begin(), datagram.end())});
    if (responder_) {
      for (auto& d : responder_(sent.back(), static_cast<int>(sent.size()) - 1)) queue.push_back(std::move(d));
    }
    return {};
  }
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, AddrPort* from) override {
    if (read_error) return read_error;
    if (queue.empty()) {
      if (idle > base::Duration()) base::Sleep(base::Context::Background(), idle);
      return platform::kErrTimeout;
    }
    Datagram d = std::move(queue.front());
    queue.pop_front();
    size_t n = std::min(buf.size(), d.bytes.size());
    std::copy(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    *from = d.from;
    return n;
  }
  base::Error SetReadDeadline(std::optional<base::Monotonic> deadline) override {
    deadlines.push_back(deadline);
    return {};
  }

  std::vector<Sent> sent;
  std::deque<Datagram> queue;
  std::vector<std::optional<base::Monotonic>> deadlines;
  base::Error send_error;
  base::Error read_error;
  base::Duration idle;

 private:
  Responder responder_;
};

}  // namespace cwent::stun::testing
