// The control's JSON answers: the first JSON value of a body, read as every
// record the control client decodes.
#include <cstdint>

#include "base/json.h"
#include "fuzz_util.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  auto j = base::ParseFirstJson(fuzz::AsText(data, size));
  if (!j.ok()) return 0;
  (void)model::DecodePeer(*j);
  (void)model::DecodePeers(*j);
  (void)model::DecodeMemberships(*j);
  (void)model::DecodeRoutes(*j);
  (void)model::DecodeRelayInfo(*j);
  (void)model::DecodeRelayTicketResponse(*j);
  (void)model::DecodeWatchResponse(*j);
  (void)model::DecodeStatusReport(*j);
  (void)model::DecodeNode(*j);
  (void)model::DecodeRegisterChallengeResponse(*j);
  (void)model::DecodeRegisterNodeResponse(*j);
  (void)model::DecodeJoinNetworkResponse(*j);
  if (auto c = model::DecodeCandidate(*j); c.ok()) {
    // A candidate read back from what it writes is the same candidate.
    auto text = base::Marshal([&](base::JsonWriter& w) { model::WriteJson(w, *c); });
    CWENT_FUZZ_CHECK(text.ok());
    auto again = base::ParseFirstJson(*text);
    CWENT_FUZZ_CHECK(again.ok());
    auto c2 = model::DecodeCandidate(*again);
    CWENT_FUZZ_CHECK(c2.ok() && c2->addr == c->addr && c2->kind == c->kind);
  }
  return 0;
}
