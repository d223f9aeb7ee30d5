// The interception device's Read over any batch of packets: no crash, the
// packets it gives are the batch's own in order, and every reply it writes
// carries a valid IPv4 header checksum.
//
// Input: packets, each a 2-byte big-endian length and its bytes; at most 8.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dns/device.h"
#include "dns/message.h"

namespace {

using namespace cwent;
using Bytes = std::vector<uint8_t>;

// Plays the wrapped device: it hands out the parsed packets once, then reports itself closed, and
// checks and counts what is written back to it.
struct OneBatchTun : platform::Tun {
  std::vector<Bytes> batch;
  bool given = false;
  size_t replies = 0;

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    // A second read ends with an error instead of repeating the batch, so a caller that reads
    // again cannot loop forever. An empty batch ends the same way at once.
    if (given || batch.empty()) return platform::kErrTunClosed;
    given = true;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::copy(batch[i].begin(), batch[i].end(), bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = static_cast<int>(batch[i].size());
    }
    return static_cast<int>(batch.size());
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) {
      auto pkt = b.subspan(offset);
      // 28 bytes are a 20-byte IPv4 header without options plus a UDP header. Summing the header
      // with its checksum field included folds to 0 when that field is right.
      if (pkt.size() < 28 || dns::foldChecksum(dns::onesSum(pkt.first(20))) != 0) __builtin_trap();
      ++replies;
    }
    return static_cast<int>(bufs.size());
  }
  size_t BatchSize() const override { return 8; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "fuzz0"; }
  platform::TunEvents& Events() override { return events; }
  base::Error Close() override { return {}; }
  platform::TunEvents events;
};

const std::shared_ptr<dns::Resolver>& resolver() {
  static const std::shared_ptr<dns::Resolver> r = [] {
    auto res = dns::NewResolver();
    auto z = dns::NewZone("net1", "home.cwent.internal", *base::IPv4Prefix::Parse("100.80.0.0/24"),
                          {{"a", "A", *base::IPv4Addr::Parse("100.80.0.5")}});
    res->SetZones({*z});
    return res;
  }();
  return r;
}

constexpr size_t kOffset = 16;
constexpr size_t kBufSize = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Ownership moves into the wrapper below; the plain pointer stays usable for reading the reply
  // count as long as dev lives.
  auto inner = std::make_unique<OneBatchTun>();
  OneBatchTun* fake = inner.get();
  size_t pos = 0;
  while (pos + 2 <= size && fake->batch.size() < 8) {
    // The stated length is capped at 2032, what a buffer holds after the offset, then cut to the
    // bytes left. Input 00 05 45 00 states 5 but yields a 2-byte packet.
    size_t len = std::min<size_t>(dns::LoadBe16(data + pos), kBufSize - kOffset);
    pos += 2;
    len = std::min(len, size - pos);
    fake->batch.emplace_back(data + pos, data + pos + len);
    pos += len;
  }
  std::vector<Bytes> input = fake->batch;
  auto dev = dns::Wrap(std::move(inner), resolver());
  std::vector<Bytes> storage(8, Bytes(kBufSize));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(8);
  auto n = dev->Read(bufs, sizes, kOffset);
  // An error is a valid end, as with an empty batch; replies written before it were already
  // checked in Write.
  if (!n.ok()) return 0;
  // What comes back is a subsequence of the batch, in order.
  size_t j = 0;
  for (int i = 0; i < *n; ++i) {
    Bytes got(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]);
    while (j < input.size() && input[j] != got) ++j;
    // The search never moves back. From a batch A, B, C, the result A, C passes with j going 0, 1,
    // 2, 3; the result C, A traps, because nothing is left after C.
    if (j == input.size()) __builtin_trap();
    ++j;
  }
  // A packet is passed on, answered or dropped, never both passed on and answered: with 3 packets
  // in and 2 given back, at most 1 reply may be written.
  if (static_cast<size_t>(*n) + fake->replies > input.size()) __builtin_trap();
  return 0;
}
