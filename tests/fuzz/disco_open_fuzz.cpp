// Disco messages after authentication: the first byte is the message type,
// the rest the body, sealed by the peer's keys so that opening reaches the
// body readers. What opens seals again to a message that opens the same.
#include <cstdint>
#include <vector>

#include "disco/disco.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  if (size < 1) return 0;
  auto make = [](uint8_t fill) {
    crypto::Key32 k;
    k.fill(fill);
    return *disco::NewKeys(k);
  };
  static const auto sender = make(0x11);
  static const auto receiver = make(0x22);
  const base::Time now = base::Time::FromUnix(1700000000, 123456789);

  // The header as the sender writes it, then the body sealed by hand.
  std::vector<uint8_t> d(disco::kHeaderSize);
  std::copy(disco::kMagic.begin(), disco::kMagic.end(), d.begin());
  d[4] = data[0];
  std::copy(sender->public_key().begin(), sender->public_key().end(), d.begin() + 5);
  for (size_t i = 0; i < 12; ++i) d[37 + i] = static_cast<uint8_t>(i * 7);
  const disco::ByteView header(d.data(), disco::kHeaderSize);
  auto key = sender->PeerKey(receiver->public_key());
  CWENT_FUZZ_CHECK(key.ok());
  auto sealed = crypto::Aes256GcmSeal(*key, header.subspan(37, 12), disco::ByteView(data + 1, size - 1), header);
  d.insert(d.end(), sealed.begin(), sealed.end());

  auto m = receiver->Open(d, now, sender->public_key());
  // Only the expected peer's messages open.
  CWENT_FUZZ_CHECK(!receiver->Open(d, now, receiver->public_key()).ok());
  if (!m.ok()) return 0;
  CWENT_FUZZ_CHECK(m->Type == data[0]);
  auto again = sender->Seal(receiver->public_key(), *m);
  CWENT_FUZZ_CHECK(again.ok());
  auto m2 = receiver->Open(*again, now, sender->public_key());
  CWENT_FUZZ_CHECK(m2.ok());
  CWENT_FUZZ_CHECK(m2->Type == m->Type && m2->TxID == m->TxID && m2->Sent == m->Sent);
  CWENT_FUZZ_CHECK(m2->Observed == m->Observed && m2->Candidates == m->Candidates);
  return 0;
}
