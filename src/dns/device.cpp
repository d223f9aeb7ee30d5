/*
 * Filters packets read from a wrapped TUN device: IPv4 UDP packets to port 53 of a resolver
 * address are taken out, and the rest go on to the caller. Read and ReadLarge fetch from the inner
 * device, take the current zones from the resolver and pass packets to handle, which gives a
 * verdict. For a query, handle gets the reply from the resolver with room in front, fills in the
 * headers with udpPacket and writes it back to the inner device.
 */
#include "dns/device.h"

#include <algorithm>
#include <cstring>

#include "dns/message.h"

namespace cwent::dns {
namespace {

constexpr uint8_t kProtoUDP = 17;
constexpr size_t kReplyHeaders = 28;  // IPv4 without options + UDP

}  // namespace

// Carries collect in the upper half: even 65535 bytes add up to less than 2^31, so sum cannot
// overflow for one packet. When sums are chained, the earlier pieces must have even length to keep
// the words aligned.
uint32_t onesSum(std::span<const uint8_t> data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  return sum;
}

// Folding can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the result is
// 0xfffe.
uint16_t foldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void udpPacket(std::span<uint8_t> pkt, base::IPv4Addr src, base::IPv4Addr dst, uint16_t sport, uint16_t dport) {
  uint8_t* p = pkt.data();
  size_t udp_len = pkt.size() - 20;
  p[0] = 0x45;
  p[1] = 0;
  StoreBe16(p + 2, static_cast<uint16_t>(pkt.size()));
  StoreBe16(p + 4, 0);
  StoreBe16(p + 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = kProtoUDP;
  // The field counts as zero in its own sum, so it is cleared before the sum is taken.
  StoreBe16(p + 10, 0);
  StoreBe32(p + 12, src.value());
  StoreBe32(p + 16, dst.value());
  StoreBe16(p + 10, foldChecksum(onesSum(pkt.first(20))));

  uint8_t* u = p + 20;
  StoreBe16(u, sport);
  StoreBe16(u + 2, dport);
  StoreBe16(u + 4, static_cast<uint16_t>(udp_len));
  StoreBe16(u + 6, 0);
  uint32_t sum = onesSum(pkt.subspan(12, 8));  // pseudo-header: source, destination
  sum += kProtoUDP;
  sum += static_cast<uint32_t>(udp_len);
  uint16_t csum = foldChecksum(onesSum(pkt.subspan(20), sum));
  // In UDP over IPv4 a zero checksum means none was computed; 0xffff is the same value in ones'
  // complement.
  StoreBe16(u + 6, csum == 0 ? 0xffff : csum);
}

Device::Device(std::unique_ptr<platform::Tun> tun, std::shared_ptr<const Resolver> r)
    : tun_(std::move(tun)), r_(std::move(r)) {}

Device::Verdict Device::handle(std::span<const uint8_t> pkt, const ZoneList& zones, size_t offset) {
  if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != kProtoUDP) return Verdict::kPass;
  // Together these bounds keep the reads of the UDP header at ihl inside pkt, even with options.
  size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
  size_t total = LoadBe16(pkt.data() + 2);
  if (ihl < 20 || total > pkt.size() || total < ihl + 8) return Verdict::kPass;
  // The port first: it is the cheaper test on every UDP packet.
  if (LoadBe16(pkt.data() + ihl + 2) != 53) return Verdict::kPass;
  base::IPv4Addr dst(LoadBe32(pkt.data() + 16));
  if (!IsResolverIn(zones, dst)) return Verdict::kPass;

  // The mask covers the more-fragments bit and the offset but not don't-fragment (0x4000).
  if ((LoadBe16(pkt.data() + 6) & 0x3fff) != 0) return Verdict::kDrop;  // a fragment
  size_t udp_len = LoadBe16(pkt.data() + ihl + 4);
  if (udp_len < 8 || udp_len > total - ihl) return Verdict::kDrop;
  // The reply leaves room for the device's offset and the headers, so no copy is needed to prepend
  // them.
  auto reply = r_->answer(pkt.subspan(ihl + 8, udp_len - 8), offset + kReplyHeaders);
  if (!reply) return Verdict::kDrop;
  base::IPv4Addr src(LoadBe32(pkt.data() + 12));
  uint16_t sport = LoadBe16(pkt.data() + ihl);
  udpPacket(std::span<uint8_t>(*reply).subspan(offset), dst, src, 53, sport);
  std::span<uint8_t> out[1] = {std::span<uint8_t>(*reply)};
  (void)tun_->Write(out, offset);  // the client retries when a reply is lost
  return Verdict::kReplied;
}

base::Result<int> Device::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) {
  for (;;) {
    base::Result<int> r = tun_->Read(bufs, sizes, offset);
    if (!r.ok()) return r;
    auto zones = r_->Zones();
    if (zones->empty()) return r;
    size_t n = std::min({static_cast<size_t>(std::max(*r, 0)), bufs.size(), sizes.size()});
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      bool sane = offset <= bufs[i].size() && sizes[i] >= 0 && static_cast<size_t>(sizes[i]) <= bufs[i].size() - offset;
      size_t size = sane ? static_cast<size_t>(sizes[i]) : 0;
      // A packet taken out does not advance k, so its slot is filled by the next one kept. As k
      // never exceeds i, the move below cannot overwrite an unexamined packet.
      if (sane && handle(bufs[i].subspan(offset, size), *zones, offset) != Verdict::kPass) continue;
      if (k != i) {
        // Dropped rather than cut when buffer k is shorter than buffer i.
        if (!sane || offset > bufs[k].size() || size > bufs[k].size() - offset) continue;
        std::memmove(bufs[k].data() + offset, bufs[i].data() + offset, size);
        sizes[k] = sizes[i];
      }
      ++k;
    }
    if (k > 0) return static_cast<int>(k);
  }
}

base::Result<platform::LargeRead> Device::ReadLarge(std::span<uint8_t> buf, bool wait) {
  // Room before a reply for the wrapped device's own header.
  constexpr size_t kReplyRoom = 16;
  for (;;) {
    base::Result<platform::LargeRead> r = tun_->ReadLarge(buf, wait);
    // Errors, empty reads and super-packets leave here; the bounds must hold before the subspan
    // below.
    if (!r.ok() || r->packets != 1 || r->ip_offset > r->len || r->len > buf.size()) return r;
    auto zones = r_->Zones();
    if (zones->empty()) return r;
    auto pkt = std::span<const uint8_t>(buf.data() + r->ip_offset, r->len - r->ip_offset);
    if (handle(pkt, *zones, kReplyRoom) == Verdict::kPass) return r;
  }
}

std::unique_ptr<platform::Tun> Wrap(std::unique_ptr<platform::Tun> tun, std::shared_ptr<const Resolver> r) {
  if (!r) return tun;
  return std::make_unique<Device>(std::move(tun), std::move(r));
}

}  // namespace cwent::dns
