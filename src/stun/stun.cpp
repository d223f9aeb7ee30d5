/*
 * Encodes Binding requests, decodes the responses and runs the retry loop that ties the two
 * together. Query sends a request with a new transaction ID per attempt, then reads until a
 * datagram from the server parses and carries the ID of some attempt, or the deadline passes.
 * ParseResponse checks the header first and then hands the attributes to a success or error
 * parser, both built on walkAttrs. Malformed input is marked by wrapping kErrMalformed, which is
 * how Query tells datagrams to skip from answers that end the call.
 */
#include "stun/stun.h"

#include <functional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace cwent::stun {

const base::Error kErrMalformed = base::Error::New("stun: malformed message");
const base::Error kErrNoResponse = base::Error::New("stun: no response");
const base::Error kErrNoMappedAddress = base::Error::New("stun: response has no mapped address");

namespace {

constexpr base::Duration kDefaultTimeout = base::Duration::Milliseconds(1500);
// Larger than any UDP payload, so an oversized datagram arrives at its full length and is refused
// by the kMaxMessageSize check instead of being cut to a size that might pass.
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kMaxReasonBytes = 64;

template <class... A>
base::Error malformed(std::string_view format, const A&... args) {
  // Wrapping with %w keeps the sentinel's identity, which Query tests with Is; a plain %s would
  // make malformed datagrams end the query.
  return base::Errorf("%w: %s", kErrMalformed, base::Sprintf(format, args...));
}

// Neither reader checks bounds, so callers must establish the size before calling.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The XOR-MAPPED-ADDRESS mask: the cookie, then the transaction ID.
std::array<uint8_t, 16> xorKey(const TxID& id) {
  std::array<uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key.begin() + 4);
  return key;
}

base::Error parseHeader(std::span<const uint8_t> d, uint16_t* type) {
  if (d.size() > kMaxMessageSize) return malformed("%d bytes exceeds the %d-byte limit", d.size(), kMaxMessageSize);
  if (d.size() < kHeaderSize) return malformed("%d bytes is shorter than the header", d.size());
  size_t length = be16(d.data() + 2);
  // The match must be exact: trailing bytes are refused just like missing ones. This also lets
  // walkAttrs treat the rest of the datagram as attributes.
  if (length + kHeaderSize != d.size()) {
    return malformed("length field says %d bytes, datagram has %d", length, d.size() - kHeaderSize);
  }
  if (be32(d.data() + 4) != kMagicCookie) return malformed("no magic cookie");
  *type = be16(d.data());
  return {};
}

using AttrReader = std::function<base::Error(uint16_t type, std::span<const uint8_t> value)>;

base::Error walkAttrs(std::span<const uint8_t> attrs, const AttrReader& read) {
  while (!attrs.empty()) {
    if (attrs.size() < 4) return malformed("truncated attribute header");
    uint16_t type = be16(attrs.data());
    size_t length = be16(attrs.data() + 2);
    // Rounds up to a multiple of 4: length 5 gives 8, length 8 stays 8, length 0 stays 0.
    size_t padded = (length + 3) & ~size_t{3};
    // The padding must be present even after the last attribute. The subtraction cannot wrap,
    // because at least 4 bytes were checked above.
    if (padded > attrs.size() - 4) return malformed("attribute %#04x length %d overruns the message", type, length);
    if (base::Error err = read(type, attrs.subspan(4, length))) return err;
    attrs = attrs.subspan(4 + padded);
  }
  return {};
}

base::Result<AddrPort> decodeAddr(std::span<const uint8_t> v, bool xored, const TxID& id) {
  if (v.size() < 4) return malformed("address attribute of %d bytes", v.size());
  uint8_t family = v[1];
  size_t ip_len = 0;
  if (family == 0x01) {
    if (v.size() != 8) return malformed("IPv4 address attribute of %d bytes", v.size());
    ip_len = 4;
  } else if (family == 0x02) {
    if (v.size() != 20) return malformed("IPv6 address attribute of %d bytes", v.size());
    ip_len = 16;
  } else {
    return malformed("address family %#02x", family);
  }
  uint16_t port = be16(v.data() + 2);
  std::array<uint8_t, 16> ip{};
  std::copy(v.begin() + 4, v.begin() + 4 + static_cast<std::ptrdiff_t>(ip_len), ip.begin());
  if (xored) {
    // The port is masked with the top 16 bits of the cookie.
    port ^= 0x2112;
    auto key = xorKey(id);
    // With ip_len 4 only the cookie part of the key is used; IPv6 goes on into the transaction ID.
    for (size_t k = 0; k < ip_len; ++k) ip[k] ^= key[k];
  }
  // Tested after unmasking, so a raw XORed port of 0x2112 is refused while a raw 0 decodes to
  // 8466.
  if (port == 0) return malformed("mapped port 0");
  AddrPort out;
  out.port = port;
  out.ip = ip_len == 4 ? IPAddr::V4(base::IPv4Addr::FromOctets(ip[0], ip[1], ip[2], ip[3])) : IPAddr::V6(ip);
  return out;
}

// The reason phrase as shown: printable ASCII only, bounded, trimmed.
std::string printable(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) {
    // The bound counts kept characters, so dropped bytes do not use it up. Trimming comes last and
    // can make the result shorter still.
    if (out.size() == kMaxReasonBytes) break;
    if (c >= 32 && c <= 126) out.push_back(static_cast<char>(c));
  }
  return std::string(base::TrimSpace(out));
}

base::Error parseSuccess(std::span<const uint8_t> attrs, BindingResponse* resp) {
  std::optional<AddrPort> mapped, xor_mapped;
  base::Error err = walkAttrs(attrs, [&](uint16_t type, std::span<const uint8_t> value) -> base::Error {
    bool is_xor = type == kAttrXorMappedAddress;
    if (type != kAttrMappedAddress && !is_xor) return {};
    std::optional<AddrPort>& slot = is_xor ? xor_mapped : mapped;
    // The first attribute of each kind wins, and later ones are skipped undecoded, so a broken
    // duplicate does no harm. A broken first one fails the whole message, even beside a good
    // address of the other kind.
    if (slot) return {};
    auto a = decodeAddr(value, is_xor, resp->ID);
    if (!a.ok()) return a.error();
    slot = *a;
    return {};
  });
  if (err) return err;
  if (xor_mapped) {
    resp->Mapped = *xor_mapped;
    resp->XOR = true;
  } else if (mapped) {
    resp->Mapped = *mapped;
  } else {
    return kErrNoMappedAddress;
  }
  return {};
}

base::Error parseError(std::span<const uint8_t> attrs) {
  ServerError se;
  base::Error err = walkAttrs(attrs, [&](uint16_t type, std::span<const uint8_t> value) -> base::Error {
    // Code 0 doubles as "not seen yet", so an ERROR-CODE that decodes to 0 is replaced by a later
    // one.
    if (type != kAttrErrorCode || se.Code != 0) return {};
    if (value.size() < 4) return malformed("ERROR-CODE of %d bytes", value.size());
    // Only the low three bits of the third byte count: 0xfc and 20 give 4 * 100 + 20 = 420. The
    // number byte is not limited to 99.
    se.Code = (value[2] & 0x07) * 100 + value[3];
    se.Reason = printable(value.subspan(4));
    return {};
  });
  if (err) return err;
  // The text is built before se is moved into the payload; afterwards its Reason could be empty.
  std::string message = base::Sprintf("stun: server error %d %s", se.Code, se.Reason);
  return base::Error::WithPayload(std::move(se), std::move(message));
}

}  // namespace

base::Result<TxID> NewTxID() {
  TxID id;
  crypto::NonceBytes(id);
  return id;
}

std::array<uint8_t, kHeaderSize> BindingRequest(const TxID& id) {
  std::array<uint8_t, kHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xff;
  // Length 0: no attributes.
  m[4] = kMagicCookie >> 24;
  m[5] = (kMagicCookie >> 16) & 0xff;
  m[6] = (kMagicCookie >> 8) & 0xff;
  m[7] = kMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

base::Error ParseResponse(std::span<const uint8_t> datagram, BindingResponse* resp) {
  *resp = BindingResponse{};
  uint16_t type = 0;
  if (base::Error err = parseHeader(datagram, &type)) return err;
  std::copy(datagram.begin() + 8, datagram.begin() + kHeaderSize, resp->ID.begin());
  auto attrs = datagram.subspan(kHeaderSize);
  switch (type) {
    case kBindingSuccess:
      return parseSuccess(attrs, resp);
    case kBindingError:
      return parseError(attrs);
    default:
      return malformed("type %#04x is not a Binding response", type);
  }
}

base::Error UdpPacketConn::WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) {
  AddrPort dst = to.Unmap();
  if (!dst.ip.Is4()) return base::Errorf("write to %s: the socket is IPv4", dst.String());
  return conn_->SendTo(datagram, dst.ip.As4(), dst.port);
}

base::Result<size_t> UdpPacketConn::ReadFrom(std::span<uint8_t> buf, AddrPort* from) {
  auto got = conn_->ReceiveFrom(buf, deadline_);
  if (!got.ok()) return got.error();
  *from = AddrPort{IPAddr::V4(got->ip), got->port};
  return got->size;
}

base::Error UdpPacketConn::SetReadDeadline(std::optional<base::Monotonic> deadline) {
  deadline_ = deadline;
  return {};
}

QueryResult Query(PacketConn& conn, AddrPort server, base::Duration timeout, int retries) {
  // Must match the unmapping of each sender below, or a server given in mapped form would never
  // equal its own replies.
  server = server.Unmap();
  if (timeout <= base::Duration()) timeout = kDefaultTimeout;
  if (retries < 0) retries = 0;
  std::vector<uint8_t> buf(kReceiveBuffer);
  struct ClearDeadline {
    PacketConn& conn;
    ~ClearDeadline() { conn.SetReadDeadline(std::nullopt); }
  } clear{conn};

  struct attempt {
    TxID id;
    base::Monotonic sent;
  };
  // Earlier attempts stay listed, so a late answer to one of them is still accepted and timed from
  // its own send.
  std::vector<attempt> attempts;
  for (int n = 0; n <= retries; ++n) {
    auto id = NewTxID();
    if (!id.ok()) return {{}, {}, id.error()};
    // Taken before the send, so both the RTT and the deadline include the time spent in WriteTo.
    base::Monotonic sent = base::Monotonic::Now();
    auto request = BindingRequest(*id);
    if (base::Error err = conn.WriteTo(request, server)) {
      return {{}, {}, base::Errorf("stun: send to %s: %w", server.String(), err)};
    }
    attempts.push_back({*id, sent});
    if (base::Error err = conn.SetReadDeadline(sent.Add(timeout))) return {{}, {}, err};
    for (;;) {
      AddrPort from;
      auto got = conn.ReadFrom(buf, &from);
      if (!got.ok()) {
        if (got.error().Is(platform::kErrTimeout)) break;
        return {{}, {}, base::Errorf("stun: read: %w", got.error())};
      }
      // Skipping a datagram leaves the deadline as it was, so stray traffic cannot lengthen an
      // attempt.
      if (from.Unmap() != server) continue;
      BindingResponse resp;
      base::Error err = ParseResponse(std::span<const uint8_t>(buf.data(), *got), &resp);
      // Checked before the ID lookup, since a bad header leaves resp.ID zeroed. A server error or
      // a missing mapping passes on and ends the query once its ID matches.
      if (err.Is(kErrMalformed)) continue;
      const attempt* match = nullptr;
      for (const auto& a : attempts) {
        if (a.id == resp.ID) match = &a;
      }
      if (match == nullptr) continue;
      base::Duration rtt = base::Monotonic::Now().Since(match->sent);
      if (err) return {{}, rtt, err};
      return {resp.Mapped, rtt, {}};
    }
  }
  return {{}, {},
          base::Errorf("%w from %s after %d attempt(s) of %v", kErrNoResponse, server.String(), attempts.size(),
                       timeout)};
}

}  // namespace cwent::stun
