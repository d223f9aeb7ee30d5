/*
 * Cuts TCP/IPv4 super-packets into segments, joins segments into super-packets and does the
 * checksums for both. ParseTso validates a super-packet and fills a TsoPacket, from which
 * WriteSegment builds the segment for a given index. In the other direction CoalescableRun
 * measures a run and BuildCoalescedHeader writes a single header for it, leaving the payloads in
 * place. The second step of each pair does not validate again, so it must be given what the first
 * accepted. No state is kept between calls, and a TsoPacket points into the caller's packet, which
 * must outlive it.
 */
#include "platform/linux/tun_offload.h"

#include <bit>
#include <cstring>

namespace cwent::platform::linux_internal {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The TCP flags the segmentation and coalescing rules look at.
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr uint8_t kProtoTcp = 6;

// IPv4 with a 20-byte header, not fragmented, carrying TCP; returns the TCP
// header length, or 0.
size_t TcpV4HeaderLen(const uint8_t* p, size_t len) {
  // The length test comes first, so the fixed offsets read below, all under 40, lie inside the
  // packet.
  if (len < 40 || p[0] != 0x45 || p[9] != kProtoTcp) return 0;
  if ((Be16(p + 6) & 0x3fff) != 0) return 0;  // MF or a fragment offset
  // The IPv4 total length must match the buffer exactly, so truncated packets and trailing bytes
  // are both refused.
  if (Be16(p + 2) != len) return 0;
  // The data offset counts 32-bit words: a nibble of 8 means a 32-byte header.
  size_t thl = static_cast<size_t>(p[20 + 12] >> 4) * 4;
  if (thl < 20 || 20 + thl > len) return 0;
  return thl;
}

void SetIpChecksum(uint8_t* ip) {
  // The field is part of the summed header, so it has to be zero first.
  ip[10] = ip[11] = 0;
  PutBe16(ip + 10, static_cast<uint16_t>(~OnesSum(ip, 20)));
}

// The pseudo-header sum of a TCP/IPv4 packet whose TCP part is tcp_len bytes.
uint16_t PseudoSum(const uint8_t* ip, size_t tcp_len) {
  uint8_t ph[12];
  memcpy(ph, ip + 12, 8);
  ph[8] = 0;
  ph[9] = kProtoTcp;
  PutBe16(ph + 10, static_cast<uint16_t>(tcp_len));
  return OnesSum(ph, sizeof(ph));
}

}  // namespace

VnetHdr DecodeVnetHdr(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  memcpy(&h.hdr_len, p + 2, 2);
  memcpy(&h.gso_size, p + 4, 2);
  memcpy(&h.csum_start, p + 6, 2);
  memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void EncodeVnetHdr(const VnetHdr& h, uint8_t* p) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  memcpy(p + 2, &h.hdr_len, 2);
  memcpy(p + 4, &h.gso_size, 2);
  memcpy(p + 6, &h.csum_start, 2);
  memcpy(p + 8, &h.csum_offset, 2);
}

uint16_t OnesSum(const uint8_t* data, size_t len, uint16_t initial) {
  // The one's-complement sum commutes with byte swapping, so native-order
  // words are summed (two 32-bit halves of each 64-bit load, in two
  // accumulators) and the result is swapped once. Cut packets are summed
  // whole, so this runs over every byte the tunnel sends.
  uint64_t a = 0, b = 0;
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    uint64_t w0, w1;
    memcpy(&w0, data + i, 8);
    memcpy(&w1, data + i + 8, 8);
    // A round adds less than 2^33 to each accumulator, so carries gather in the upper bits without
    // overflow at packet lengths and are folded once at the end.
    a += (w0 & 0xffffffff) + (w0 >> 32);
    b += (w1 & 0xffffffff) + (w1 >> 32);
  }
  uint64_t sum = a + b;
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    memcpy(&w, data + i, 4);
    sum += w;
  }
  if (i + 2 <= len) {
    uint16_t w;
    memcpy(&w, data + i, 2);
    sum += w;
    i += 2;
  }
  if (i < len) {
    // The odd byte is the high half of a big-endian word.
    uint8_t last[2] = {data[i], 0};
    uint16_t w;
    memcpy(&w, last, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t folded = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
  // `initial` is already in big-endian value form, so it joins after the swap. One fold is enough:
  // 0xffff + 0xffff = 0x1fffe folds to 0xffff.
  uint32_t total = uint32_t{folded} + initial;
  total = (total & 0xffff) + (total >> 16);
  return static_cast<uint16_t>(total);
}

bool CompleteChecksum(uint8_t* pkt, size_t len, uint16_t csum_start, uint16_t csum_offset) {
  // This also guarantees csum_start < len, so the subtraction below cannot wrap.
  if (size_t{csum_start} + csum_offset + 2 > len) return false;
  // The field is deliberately not zeroed: the pseudo-header sum it holds has to enter the total.
  uint16_t sum = OnesSum(pkt + csum_start, len - csum_start);
  PutBe16(pkt + csum_start + csum_offset, static_cast<uint16_t>(~sum));
  return true;
}

bool ParseTso(const uint8_t* pkt, size_t len, uint16_t gso_size, TsoPacket* out) {
  size_t thl = TcpV4HeaderLen(pkt, len);
  if (thl == 0 || gso_size == 0) return false;
  out->pkt = pkt;
  out->len = len;
  out->hlen = 20 + thl;
  out->mss = gso_size;
  size_t payload = len - out->hlen;
  // Rounds up: 5000 bytes at 1400 give 6399 / 1400 = 4. An empty payload still makes one segment,
  // the bare headers.
  out->segments = payload == 0 ? 1 : (payload + gso_size - 1) / gso_size;
  return true;
}

// Requires i < p.segments; beyond that, payload - start would wrap. With 5000 bytes at MSS 1400,
// segment 3 starts at 4200 and carries 800.
size_t WriteSegment(const TsoPacket& p, size_t i, uint8_t* dst, size_t cap) {
  size_t payload = p.len - p.hlen;
  size_t start = i * p.mss;
  size_t seg = payload - start < p.mss ? payload - start : p.mss;
  size_t total = p.hlen + seg;
  if (total > cap) return 0;
  memcpy(dst, p.pkt, p.hlen);
  memcpy(dst + p.hlen, p.pkt + p.hlen + start, seg);
  uint8_t* ip = dst;
  uint8_t* tcp = dst + 20;
  PutBe16(ip + 2, static_cast<uint16_t>(total));
  PutBe16(ip + 4, static_cast<uint16_t>(Be16(p.pkt + 4) + i));
  SetIpChecksum(ip);
  PutBe32(tcp + 4, Be32(p.pkt + 24) + static_cast<uint32_t>(start));
  bool last = i + 1 == p.segments;
  // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays on
  // the first alone.
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
  tcp[16] = tcp[17] = 0;
  size_t tcp_len = total - 20;
  // Comes last because the sum covers the sequence number, flags and payload set above, with its
  // own field zero.
  PutBe16(tcp + 16, static_cast<uint16_t>(~OnesSum(tcp, tcp_len, PseudoSum(ip, tcp_len))));
  return total;
}

size_t CoalescableRun(std::span<const std::span<const uint8_t>> pkts, size_t max_bytes) {
  if (pkts.empty()) return 0;
  const uint8_t* a = pkts[0].data();
  size_t alen = pkts[0].size();
  size_t thl = TcpV4HeaderLen(a, alen);
  if (thl == 0) return 1;
  size_t hlen = 20 + thl;
  const uint8_t flags = a[33];
  // A first packet with PSH stands alone, since PSH ends a run.
  if ((flags & ~(kAck | kPsh)) != 0 || !(flags & kAck) || (flags & kPsh)) return 1;
  size_t mss = alen - hlen;
  if (mss == 0) return 1;
  uint32_t next_seq = Be32(a + 24) + static_cast<uint32_t>(mss);
  size_t total = alen;
  size_t n = 1;
  for (; n < pkts.size() && n < kMaxCoalesced; ++n) {
    const uint8_t* b = pkts[n].data();
    size_t blen = pkts[n].size();
    if (TcpV4HeaderLen(b, blen) != thl) break;
    size_t seg = blen - hlen;
    // `total` counts the shared headers once. With 1452-byte packets and a limit of 3004, two take
    // 2852 and a third would need 4252.
    if (seg == 0 || seg > mss || total + seg > max_bytes) break;
    // Same addresses and ports, TOS, TTL and DF; same ACK, window and options.
    if (memcmp(a + 12, b + 12, 12) != 0 || a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40)) break;
    if (memcmp(a + 28, b + 28, 4) != 0 || memcmp(a + 34, b + 34, 2) != 0) break;
    if (memcmp(a + 40, b + 40, thl - 20) != 0) break;
    if (Be32(b + 24) != next_seq) break;
    uint8_t bf = b[33];
    if ((bf & ~(kAck | kPsh)) != 0 || !(bf & kAck)) break;
    total += seg;
    next_seq += static_cast<uint32_t>(seg);
    // The receiver of the super-packet cuts at one fixed size, so only the last payload may be
    // shorter.
    if (seg < mss || (bf & kPsh)) {
      ++n;  // a short or pushed segment ends the run
      break;
    }
  }
  return n;
}

size_t CoalescedPayloadOffset(std::span<const std::span<const uint8_t>> run) {
  return 20 + static_cast<size_t>(run[0][32] >> 4) * 4;
}

size_t BuildCoalescedHeader(std::span<const std::span<const uint8_t>> run, uint8_t* dst, size_t cap) {
  const uint8_t* a = run[0].data();
  size_t hlen = CoalescedPayloadOffset(run);
  size_t total = hlen;
  for (const auto& p : run) total += p.size() - hlen;
  // The IPv4 total length field has 16 bits.
  if (kVnetHdrLen + hlen > cap || total > 0xffff) return 0;
  uint8_t* ip = dst + kVnetHdrLen;
  memcpy(ip, a, hlen);
  uint8_t* tcp = ip + 20;
  tcp[13] |= run.back()[33] & kPsh;
  PutBe16(ip + 2, static_cast<uint16_t>(total));
  SetIpChecksum(ip);
  // A partial checksum: the kernel treats the packet as checksummed locally.
  PutBe16(tcp + 16, PseudoSum(ip, total - 20));
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = kVnetGsoTcpV4;
  h.hdr_len = static_cast<uint16_t>(hlen);
  // The first payload is the largest in the run, so it sets the segment size.
  h.gso_size = static_cast<uint16_t>(run[0].size() - hlen);
  // Both offsets ignore the vnet header: TCP starts 20 bytes into the IP packet and its checksum
  // 16 bytes further on.
  h.csum_start = 20;
  h.csum_offset = 16;
  EncodeVnetHdr(h, dst);
  return kVnetHdrLen + hlen;
}

}  // namespace cwent::platform::linux_internal
