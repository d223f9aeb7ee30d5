// The responder's answer to any message: no crash, and every reply echoes the
// query's ID and, when it repeats the question, the question as received.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dns/message.h"
#include "dns/resolver.h"

namespace {

using namespace cwent;

const dns::Resolver& resolver() {
  static const std::shared_ptr<dns::Resolver> r = [] {
    auto res = dns::NewResolver();
    auto zone = [](const char* id, const char* domain, const char* prefix, std::vector<dns::Member> members) {
      return *dns::NewZone(id, domain, *base::IPv4Prefix::Parse(prefix), members);
    };
    auto addr = [](const char* s) { return *base::IPv4Addr::Parse(s); };
    res->SetZones({
        zone("net1", "home.cwent.internal", "100.80.0.0/24", {{"a", "A", addr("100.80.0.5")}, {"b", "B", addr("100.80.0.6")}}),
        zone("net2", "lab.cwent.internal", "10.20.4.0/22", {{"x", "X", addr("10.20.5.9")}}),
        zone("net3", "wide.cwent.internal", "100.64.0.0/10", {{"w", "W", addr("100.64.0.7")}}),
    });
    return res;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> query(data, size);
  auto reply = resolver().answer(query);
  // Giving no reply is an accepted outcome for any input; the checks below bind only replies that
  // exist.
  if (!reply) return 0;
  dns::Header qh, rh;
  // A query that got a reply must itself have a readable header, otherwise there was no ID to
  // echo.
  if (!dns::ParseHeader(query, &qh) || !dns::ParseHeader(*reply, &rh)) __builtin_trap();
  // The reply must be marked as a response, not truncated, and within 512 bytes, the classic limit
  // for DNS over UDP.
  if (rh.id != qh.id || !(rh.flags & dns::kFlagQR) || (rh.flags & dns::kFlagTC) || reply->size() > 512) {
    __builtin_trap();
  }
  if (rh.qdcount == 1) {
    dns::Question qq, rq;
    if (!dns::ParseQuestion(query, &qq) || !dns::ParseQuestion(*reply, &rq)) __builtin_trap();
    // The lengths are compared first, so std::equal reads the same count from both names. Bytes
    // are compared without folding case.
    if (qq.name.len != rq.name.len || qq.qtype != rq.qtype || qq.qclass != rq.qclass ||
        !std::equal(qq.name.bytes.begin(), qq.name.bytes.begin() + qq.name.len, rq.name.bytes.begin())) {
      __builtin_trap();
    }
  }
  return 0;
}
