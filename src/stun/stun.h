#pragma once

// A minimal client of the STUN Binding method (RFC 5389): Binding requests
// without attributes over the caller's UDP socket, and the success and error
// responses to them. No authentication, FINGERPRINT or MESSAGE-INTEGRITY.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/udp.h"
#include "stun/addr.h"

namespace cwent::stun {

using TxID = std::array<uint8_t, 12>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kMaxMessageSize = 1500;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

// Compared by identity (Is); a parse failure reads "stun: malformed message: <detail>".
extern const base::Error kErrMalformed;       // "stun: malformed message"
extern const base::Error kErrNoResponse;      // "stun: no response"
extern const base::Error kErrNoMappedAddress; // "stun: response has no mapped address"

// The payload of a Binding error response's error: "stun: server error %d %s".
struct ServerError {
  int Code = 0;
  std::string Reason;
};

struct BindingResponse {
  TxID ID{};
  AddrPort Mapped;
  bool XOR = false;  // the mapping came from XOR-MAPPED-ADDRESS
};

// A fresh transaction ID from the cryptographic random source.
base::Result<TxID> NewTxID();

// The 20-byte Binding request.
std::array<uint8_t, kHeaderSize> BindingRequest(const TxID& id);

// Parses a datagram. resp->ID is filled as soon as the header is read, so an
// error response (ServerError payload) or kErrNoMappedAddress can still be
// matched to its request; a malformed message Is kErrMalformed.
base::Error ParseResponse(std::span<const uint8_t> datagram, BindingResponse* resp);

// The socket Query works over; the caller owns it.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual base::Error WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) = 0;
  // Fails with an error that Is platform::kErrTimeout once the read deadline passed.
  virtual base::Result<size_t> ReadFrom(std::span<uint8_t> buf, AddrPort* from) = 0;
  // nullopt clears the deadline.
  virtual base::Error SetReadDeadline(std::optional<base::Monotonic> deadline) = 0;
};

// A PacketConn over the platform's IPv4 UDP socket (not owned).
class UdpPacketConn : public PacketConn {
 public:
  explicit UdpPacketConn(platform::UdpConn* conn) : conn_(conn) {}
  base::Error WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) override;
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, AddrPort* from) override;
  base::Error SetReadDeadline(std::optional<base::Monotonic> deadline) override;

 private:
  platform::UdpConn* conn_;
  std::optional<base::Monotonic> deadline_;
};

struct QueryResult {
  AddrPort Mapped;
  base::Duration RTT;
  base::Error Err;  // with RTT still set for a server's error and a missing mapping
};

// Asks server for the mapping of conn's socket: at most retries + 1 requests,
// each waited for timeout (<= 0: 1.5s); negative retries mean 0. The read
// deadline is cleared again on every way out.
QueryResult Query(PacketConn& conn, AddrPort server, base::Duration timeout, int retries);

}  // namespace cwent::stun
