// Disco datagrams as they arrive from anywhere: the header checks, the
// sender, opening against the sender it names and against a wrong one, and the
// address form pongs carry.
#include <cstdint>

#include "disco/disco.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  static const auto keys = [] {
    crypto::Key32 k;
    k.fill(0x22);
    return *disco::NewKeys(k);
  }();
  static const disco::PublicKey peer = [] {
    crypto::Key32 k;
    k.fill(0x11);
    return crypto::X25519PublicKey(k);
  }();

  const disco::ByteView d(data, size);
  const bool is = disco::Is(d);
  auto sender = disco::Sender(d);
  CWENT_FUZZ_CHECK(is == sender.has_value());
  if (auto m = keys->Open(d, base::Time::FromUnix(1700000000, 0), sender ? *sender : peer); m.ok()) {
    CWENT_FUZZ_CHECK(m->Type == d[4]);
  }
  // A message opened against the wrong peer never opens.
  CWENT_FUZZ_CHECK(!keys->Open(d, base::Time::FromUnix(1700000000, 0), keys->public_key()).ok());

  if (auto ap = disco::UnmarshalAddrPort(d); ap.ok()) {
    auto back = disco::UnmarshalAddrPort(disco::MarshalAddrPort(*ap));
    CWENT_FUZZ_CHECK(back.ok() && *back == *ap);
  }
  return 0;
}
