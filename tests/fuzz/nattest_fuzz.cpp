// The NAT test's handling of answers: a whole run over a socket whose
// answers come from the input, then both reports. Each answer record picks
// its sender among the servers, may take the transaction ID of the latest
// request (so answers can match) and may get a well-formed header.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_util.h"
#include "nattest/nattest.h"
#include "platform/stream.h"

namespace {

using namespace cwent;

const char* const kServers[] = {"192.0.2.1:3478", "192.0.2.1:3479", "198.51.100.2:3478", "203.0.113.3:19302"};

// An in-memory socket: requests are dropped except for their transaction ID, and answers are made
// on demand from the fuzz input, so nothing touches the network.
class AnswerConn : public stun::PacketConn {
 public:
  explicit AnswerConn(FuzzedDataProvider& in) : in_(in) {}

  base::Error WriteTo(std::span<const uint8_t> datagram, const stun::AddrPort&) override {
    // Bytes 8 to 19 of a STUN header are the transaction ID. A datagram shorter than a header
    // leaves the earlier ID in place.
    if (datagram.size() >= stun::kHeaderSize) std::copy(datagram.begin() + 8, datagram.begin() + 20, last_id_.begin());
    return base::Error();
  }

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, stun::AddrPort* from) override {
    // Spent input reads as a timeout. Every other read uses up at least the flags byte, so the
    // number of answers is finite.
    if (in_.remaining_bytes() == 0) return platform::kErrTimeout;
    // The low two bits pick the sender and bits 0x10, 0x20 and 0x40 shape the answer: 0x72 gives
    // server 2, an error response header and the latest request's ID.
    const uint8_t flags = in_.ConsumeIntegral<uint8_t>();
    std::string host_port = kServers[flags % std::size(kServers)];
    const size_t colon = host_port.find(':');
    *from = {*stun::IPAddr::Parse(host_port.substr(0, colon)),
             static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1)))};
    std::vector<uint8_t> d = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 200));
    // The type becomes a binding success (0x0101) or error (0x0111), and the length field matches
    // the bytes after the header: 60 bytes in all give 40. The attributes stay raw input.
    if ((flags & 0x10) && d.size() >= stun::kHeaderSize) {
      const size_t attrs = d.size() - stun::kHeaderSize;
      d[0] = 0x01;
      d[1] = (flags & 0x20) ? 0x11 : 0x01;
      d[2] = static_cast<uint8_t>(attrs >> 8);
      d[3] = static_cast<uint8_t>(attrs);
      for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(stun::kMagicCookie >> (24 - 8 * i));
    }
    // Independent of 0x10, so a matching ID can also sit in an otherwise arbitrary header.
    if ((flags & 0x40) && d.size() >= stun::kHeaderSize) std::copy(last_id_.begin(), last_id_.end(), d.begin() + 8);
    const size_t n = std::min(d.size(), buf.size());
    std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    return n;
  }

  base::Error SetReadDeadline(std::optional<base::Monotonic>) override { return base::Error(); }

 private:
  // Shared with the entry point, which draws the options first; the answers get what is left.
  FuzzedDataProvider& in_;
  stun::TxID last_id_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  nattest::RunOptions opts;
  opts.Servers.assign(std::begin(kServers), std::end(kServers));
  // One server as a user could type it.
  opts.Servers.push_back(in.ConsumeRandomLengthString(64));
  opts.Retries = in.ConsumeIntegralInRange<int>(0, 2);
  opts.Timeout = base::Duration::Milliseconds(1);
  opts.Version = "fuzz";
  // Only literal addresses resolve, so the typed server never causes a DNS query.
  opts.Lookup = [](const base::Context&, const std::string& host) -> base::Result<std::vector<stun::IPAddr>> {
    auto ip = stun::IPAddr::Parse(host);
    if (!ip.ok()) return base::Error::New("no such host");
    return std::vector<stun::IPAddr>{*ip};
  };
  const uint16_t local_port = in.ConsumeBool() ? 41641 : in.ConsumeIntegral<uint16_t>();
  opts.InterfaceAddrs = []() -> base::Result<std::vector<stun::IPAddr>> {
    return std::vector<stun::IPAddr>{*stun::IPAddr::Parse("192.0.2.77"), *stun::IPAddr::Parse("127.0.0.1")};
  };
  AnswerConn conn(in);
  nattest::Report r = nattest::RunOn(opts, conn, local_port);
  // The typed server must have its entry too, even if it does not resolve: five in all.
  CWENT_FUZZ_CHECK(r.Servers.size() == opts.Servers.size());
  CWENT_FUZZ_CHECK(!r.Verdict.Class.empty() && !nattest::explanation(r.Verdict.Class).empty());
  std::string text;
  nattest::WriteText([&](std::string_view s) { text += s; }, r);
  auto json = nattest::MarshalReport(r);
  CWENT_FUZZ_CHECK(json.ok());
  CWENT_FUZZ_CHECK(base::ParseFirstJson(*json).ok());
  return 0;
}
