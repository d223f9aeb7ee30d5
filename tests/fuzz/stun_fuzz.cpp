// STUN answers: the datagram as it came, and its bytes as the attributes of
// a well-formed Binding success (so the attribute parser is reached at
// once). Also the address text forms STUN results are printed in.
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "stun/addr.h"
#include "stun/stun.h"

namespace {

void Check(std::span<const uint8_t> datagram) {
  using namespace cwent;
  stun::BindingResponse resp;
  const base::Error err = stun::ParseResponse(datagram, &resp);
  if (datagram.size() >= stun::kHeaderSize) {
    // The ID is filled from the header even when the rest is refused.
    CWENT_FUZZ_CHECK(err.Is(stun::kErrMalformed) ||
                     std::equal(resp.ID.begin(), resp.ID.end(), datagram.begin() + 8));
  }
  if (err) {
    CWENT_FUZZ_CHECK(!err.message().empty());
    return;
  }
  CWENT_FUZZ_CHECK(resp.Mapped.ip.IsValid());
  auto back = stun::IPAddr::Parse(resp.Mapped.ip.String());
  CWENT_FUZZ_CHECK(back.ok() && *back == resp.Mapped.ip);
  (void)resp.Mapped.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  Check(std::span<const uint8_t>(data, size));

  if (size + stun::kHeaderSize <= stun::kMaxMessageSize) {
    std::vector<uint8_t> msg(stun::kHeaderSize + size);
    msg[0] = static_cast<uint8_t>(stun::kBindingSuccess >> 8);
    msg[1] = static_cast<uint8_t>(stun::kBindingSuccess);
    msg[2] = static_cast<uint8_t>(size >> 8);
    msg[3] = static_cast<uint8_t>(size);
    for (int i = 0; i < 4; ++i) msg[4 + i] = static_cast<uint8_t>(stun::kMagicCookie >> (24 - 8 * i));
    std::copy(data, data + size, msg.begin() + stun::kHeaderSize);
    Check(msg);
    msg[1] = static_cast<uint8_t>(stun::kBindingError);
    Check(msg);
  }

  if (auto ip = stun::IPAddr::Parse(fuzz::AsText(data, size)); ip.ok()) {
    auto back = stun::IPAddr::Parse(ip->String());
    CWENT_FUZZ_CHECK(back.ok() && *back == *ip);
    CWENT_FUZZ_CHECK(ip->Unmap().Unmap() == ip->Unmap());
  }
  return 0;
}
