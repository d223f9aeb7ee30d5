// Relay datagrams as a node receives them. The first byte picks the form:
// even, the rest is a raw datagram for every reader; odd, the rest is a
// packet body (type, then body) sealed under the session key first, so the
// readers of decrypted bodies are reached.
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "relay/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  if (size < 1) return 0;
  std::vector<uint8_t> key(relay::kKeySize);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);

  std::vector<uint8_t> datagram;
  if ((data[0] & 1) == 0) {
    datagram.assign(data + 1, data + size);
  } else {
    if (size < 2) return 0;
    const uint8_t type = data[1];
    const relay::ByteView body(data + 2, size - 2);
    auto sealed = relay::SealPacket(type, uint64_t{data[0]} << 40 | 7, key, body, relay::kLabelRelayToNode);
    CWENT_FUZZ_CHECK(sealed.ok());
    datagram = std::move(*sealed);
    auto opened = relay::OpenPacket(datagram, key, type, relay::kLabelRelayToNode);
    CWENT_FUZZ_CHECK(opened.ok() && opened->body == std::vector<uint8_t>(body.begin(), body.end()));
    // The other direction's label opens nothing.
    CWENT_FUZZ_CHECK(!relay::OpenPacket(datagram, key, type, relay::kLabelNodeToRelay).ok());
    // A peer payload that decodes encodes back to the same body.
    if (auto p = relay::DecodePeerPayload(body); p.ok()) {
      auto again = relay::EncodePeerPayload(p->peer_id, p->data);
      CWENT_FUZZ_CHECK(!again.ok() || *again == std::vector<uint8_t>(body.begin(), body.end()));
    }
  }
  (void)relay::PacketType(datagram);
  (void)relay::OpenChallenge(datagram, key);
  if (auto from = relay::OpenFromRelay(datagram, key); from.ok()) {
    CWENT_FUZZ_CHECK(!from->peer_id.empty() && !from->data.empty());
  }
  if (auto reply = relay::OpenProbeReply(datagram, key); reply.ok()) {
    CWENT_FUZZ_CHECK(!reply->probe_id.empty());
  }
  if (auto b = relay::ParseBindingResponse(datagram); b.ok()) {
    CWENT_FUZZ_CHECK(b->addr.port != 0 && b->addr.ip.IsValid());
  }
  (void)relay::DecodePeerPayload(datagram);
  return 0;
}
