/*
 * Checks the segmentation, coalescing and checksum functions on packets built in memory, so no
 * device or privileges are needed. MakeTcp turns a TcpFields into a complete packet with valid
 * checksums, and ChecksumsValid verifies what the code under test produces. OnesSum is checked
 * first against a known header and then against a plain word-by-word sum, because the helpers here
 * rely on it themselves. The largest test cuts a super-packet, coalesces the pieces and cuts the
 * result again, expecting the same bytes.
 */
#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace cwent::platform::linux_internal {
namespace {

using Packet = std::vector<uint8_t>;

// These helpers repeat those in tun_offload.cpp, which sit in an unnamed namespace there and
// cannot be reached from here.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A TCP/IPv4 packet 10.0.0.1:1000 -> 10.0.0.2:2000 with a 12-byte timestamp
// option; checksums are left for the caller (or Finish) to set.
struct TcpFields {
  // Only what the cases vary is listed; addresses, destination port, ACK number and window are
  // fixed in MakeTcp.
  uint32_t seq = 1000;
  uint8_t flags = 0x10;  // ACK
  size_t payload = 1400;
  uint16_t sport = 1000;
  uint16_t ip_id = 7;
  uint8_t proto = 6;
  uint32_t tsval = 99;
};

uint16_t PseudoSum(const uint8_t* ip, size_t tcp_len) {
  uint8_t ph[12];
  memcpy(ph, ip + 12, 8);
  ph[8] = 0;
  ph[9] = 6;
  PutBe16(ph + 10, static_cast<uint16_t>(tcp_len));
  return OnesSum(ph, 12);
}

// Builds 20 bytes of IPv4 header, 32 of TCP header and the payload, which therefore starts at
// offset 52. Both checksums are computed at the end, while their fields are still zero. With a
// proto other than 6 the TCP layout stays the same, so such a packet differs in that one field and
// in the checksums.
Packet MakeTcp(const TcpFields& s) {
  Packet p(20 + 32 + s.payload);
  p[0] = 0x45;
  PutBe16(&p[2], static_cast<uint16_t>(p.size()));
  PutBe16(&p[4], s.ip_id);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = s.proto;
  uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  uint8_t* t = &p[20];
  PutBe16(t, s.sport);
  PutBe16(t + 2, 2000);
  PutBe32(t + 4, s.seq);
  PutBe32(t + 8, 555);  // ack
  t[12] = 8 << 4;       // 32-byte header
  t[13] = s.flags;
  PutBe16(t + 14, 512);
  // Two one-byte no-ops pad the 10-byte timestamp option (kind 8) to 12 bytes, a multiple of four
  // as the header length requires.
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  PutBe32(t + 24, s.tsval);
  // The bytes follow from the sequence number, so consecutive packets continue one stream and data
  // copied from a wrong offset is likely to show up in a comparison.
  for (size_t i = 0; i < s.payload; ++i) p[52 + i] = static_cast<uint8_t>((s.seq + i) * 31);
  PutBe16(&p[10], static_cast<uint16_t>(~OnesSum(p.data(), 20)));
  PutBe16(t + 16, static_cast<uint16_t>(~OnesSum(t, p.size() - 20, PseudoSum(p.data(), p.size() - 20))));
  return p;
}

// A sum that includes its own correct checksum comes to 0xffff, because a value and its complement
// add up to all ones.
bool ChecksumsValid(const uint8_t* p, size_t len) {
  if (OnesSum(p, 20) != 0xffff) return false;
  return OnesSum(p + 20, len - 20, PseudoSum(p, len - 20)) == 0xffff;
}

TEST(TunOffload, ChecksumOfKnownHeader) {
  // The classic worked example: this header's checksum is 0xb861.
  uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                     0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(static_cast<uint16_t>(~OnesSum(hdr, 20)), 0xb861);
  // Odd lengths pad with a zero byte; sums chain.
  uint8_t odd[3] = {0x12, 0x34, 0x56};
  EXPECT_EQ(OnesSum(odd, 3), 0x1234 + 0x5600);
  // Splitting works here because the first part has an even length, which keeps the bytes after it
  // in the same halves of their words.
  EXPECT_EQ(OnesSum(odd + 2, 1, OnesSum(odd, 2)), OnesSum(odd, 3));

  // A partial checksum (pseudo-header sum in the field) completes to a valid one.
  Packet p = MakeTcp({});
  // Offset 36 is the TCP checksum: 20 bytes of IPv4 header plus 16. The field now holds what
  // CompleteChecksum expects to find, the uncomplemented pseudo-header sum.
  PutBe16(&p[36], PseudoSum(p.data(), p.size() - 20));
  ASSERT_TRUE(CompleteChecksum(p.data(), p.size(), 20, 16));
  EXPECT_TRUE(ChecksumsValid(p.data(), p.size()));
  EXPECT_FALSE(CompleteChecksum(p.data(), p.size(), 20, static_cast<uint16_t>(p.size())));
}

TEST(TunOffload, ChecksumMatchesWordByWordSum) {
  // Every length and alignment the wide loads and tails can meet, over data
  // that carries often (runs of 0xff) and data that does not, chained on
  // initial sums including the all-ones one.
  auto reference = [](const uint8_t* d, size_t len, uint16_t initial) {
    uint32_t sum = initial;
    // Adds one big-endian word at a time and folds after each, so it shares neither the wide loads
    // nor the byte swap with OnesSum.
    for (size_t i = 0; i < len; i += 2) {
      sum += uint32_t{d[i]} << 8 | (i + 1 < len ? d[i + 1] : 0);
      sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
  };
  // 1600 bytes cover the furthest read, offset 3 plus length 1500.
  std::vector<uint8_t> random(1600), ones(1600, 0xff);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 131 + (i >> 3) * 7);
  for (const auto* data : {&random, &ones}) {
    for (size_t off = 0; off < 4; ++off) {
      for (size_t len : {0, 1, 2, 3, 4, 5, 7, 15, 16, 17, 31, 33, 63, 64, 65, 1399, 1400, 1500}) {
        for (uint16_t initial : {0x0000, 0x1234, 0xffff}) {
          EXPECT_EQ(OnesSum(data->data() + off, len, initial), reference(data->data() + off, len, initial))
              << (data == &ones ? "ones" : "random") << " off " << off << " len " << len << " initial " << initial;
        }
      }
    }
  }
}

TEST(TunOffload, SegmentsThenCoalescesBack) {
  // A 5000-byte super-packet with PSH and CWR, cut at MSS 1400: 3 full segments and one of 800.
  Packet super = MakeTcp({.seq = 4000000000u, .flags = 0x10 | 0x08 | 0x80, .payload = 5000});
  TsoPacket tso;
  ASSERT_TRUE(ParseTso(super.data(), super.size(), 1400, &tso));
  ASSERT_EQ(tso.segments, 4u);
  std::vector<Packet> segs;
  for (size_t i = 0; i < tso.segments; ++i) {
    Packet seg(2000);
    size_t n = WriteSegment(tso, i, seg.data(), seg.size());
    ASSERT_GT(n, 0u);
    seg.resize(n);
    segs.push_back(seg);
  }
  // The segment needs 1452 bytes and is offered 100. The loop below then checks segs[0], so the
  // refused call must not have written into it.
  EXPECT_EQ(WriteSegment(tso, 0, segs[0].data(), 100), 0u) << "a segment that does not fit is refused";
  for (size_t i = 0; i < segs.size(); ++i) {
    const Packet& s = segs[i];
    SCOPED_TRACE(i);
    // Three segments take 4200 of the 5000 bytes, which leaves 800 for the last, each behind 52
    // bytes of headers.
    EXPECT_EQ(s.size(), 52u + (i < 3 ? 1400 : 800));
    EXPECT_EQ(Be16(&s[2]), s.size());
    EXPECT_EQ(Be16(&s[4]), 7 + i);
    EXPECT_TRUE(ChecksumsValid(s.data(), s.size()));
    EXPECT_EQ(Be32(&s[24]), 4000000000u + 1400 * i);  // wraps past 2^32
    uint8_t flags = s[33];
    EXPECT_EQ((flags & 0x08) != 0, i == 3) << "PSH only on the last segment";
    EXPECT_EQ((flags & 0x80) != 0, i == 0) << "CWR only on the first segment";
    EXPECT_EQ(0, memcmp(&s[52], &super[52 + 1400 * i], s.size() - 52));
  }

  // CWR is not coalescable; without it the four segments form one run.
  segs[0][33] &= 0x7f;
  PutBe16(&segs[0][36], 0);
  std::vector<std::span<const uint8_t>> spans(segs.begin(), segs.end());
  ASSERT_EQ(CoalescableRun(spans, 0xffff), 4u);
  // The built header followed by the segments' payloads as they are: what
  // a gathering write hands the kernel.
  uint8_t header[kVnetHdrLen + 120];
  size_t hlen = BuildCoalescedHeader(spans, header, sizeof(header));
  ASSERT_EQ(hlen, kVnetHdrLen + 52);
  ASSERT_EQ(CoalescedPayloadOffset(spans), 52u);
  // Copied out before the refused call below, which is handed the same header array.
  Packet out(header, header + hlen);
  for (const auto& seg : spans) out.insert(out.end(), seg.begin() + 52, seg.end());
  EXPECT_EQ(BuildCoalescedHeader(spans, header, kVnetHdrLen + 51), 0u) << "headers that do not fit are refused";
  // Four sets of headers shrink to one: 10 + 52 + 5000 = 5062 bytes.
  ASSERT_EQ(out.size(), kVnetHdrLen + super.size());
  VnetHdr h = DecodeVnetHdr(out.data());
  EXPECT_EQ(h.gso_type, kVnetGsoTcpV4);
  EXPECT_EQ(h.flags, kVnetNeedsCsum);
  EXPECT_EQ(h.gso_size, 1400);
  EXPECT_EQ(h.hdr_len, 52);
  EXPECT_EQ(h.csum_start, 20);
  EXPECT_EQ(h.csum_offset, 16);
  uint8_t* ip = out.data() + kVnetHdrLen;
  EXPECT_EQ(Be16(ip + 2), super.size());
  EXPECT_EQ(ip[33] & 0x08, 0x08) << "the last segment's PSH carries over";
  EXPECT_EQ(0, memcmp(ip + 52, &super[52], 5000));
  // Stands in for the kernel, which would complete the partial checksum the same way.
  ASSERT_TRUE(CompleteChecksum(ip, super.size(), h.csum_start, h.csum_offset));
  EXPECT_TRUE(ChecksumsValid(ip, super.size()));

  // Round trip back through segmentation gives the same segments.
  TsoPacket again;
  // The rebuilt packet kept the first segment's IP id of 7, so cutting gives segment 2 the id 9
  // again and the bytes can match exactly.
  ASSERT_TRUE(ParseTso(ip, super.size(), h.gso_size, &again));
  EXPECT_EQ(again.segments, 4u);
  Packet seg(2000);
  size_t len = WriteSegment(again, 2, seg.data(), seg.size());
  seg.resize(len);
  EXPECT_EQ(seg, segs[2]);
}

TEST(TunOffload, CoalescableRunStopsWhereTheFlowBreaks) {
  // Packet i of a stream with 1400-byte payloads starts at 1000 + 1400 * i, so seq(2) right after
  // seq(0) leaves a gap.
  auto seq = [](int i) { return static_cast<uint32_t>(1000 + 1400 * i); };
  struct Case {
    const char* name;
    std::vector<TcpFields> pkts;
    size_t max_bytes;
    size_t want;
  };
  // Each case breaks one rule at a known place, and `want` counts the packets before the break. A
  // short or pushed packet still belongs to the run it ends, hence 2 in those cases. Under the
  // size limit of 3004, two packets take 2852 bytes and a third would make 4252.
  const std::vector<Case> cases = {
      {"one flow", {{.seq = seq(0)}, {.seq = seq(1)}, {.seq = seq(2)}}, 0xffff, 3},
      {"short segment ends the run", {{.seq = seq(0)}, {.seq = seq(1), .payload = 100}, {.seq = seq(1) + 100}}, 0xffff, 2},
      {"PSH ends the run", {{.seq = seq(0)}, {.seq = seq(1), .flags = 0x18}, {.seq = seq(2)}}, 0xffff, 2},
      {"PSH first", {{.seq = seq(0), .flags = 0x18}, {.seq = seq(1)}}, 0xffff, 1},
      {"sequence gap", {{.seq = seq(0)}, {.seq = seq(2)}}, 0xffff, 1},
      {"other flow", {{.seq = seq(0)}, {.seq = seq(1), .sport = 1001}}, 0xffff, 1},
      {"SYN", {{.seq = seq(0), .flags = 0x12}, {.seq = seq(1)}}, 0xffff, 1},
      {"FIN after", {{.seq = seq(0)}, {.seq = seq(1), .flags = 0x11}}, 0xffff, 1},
      {"larger second", {{.seq = seq(0), .payload = 1000}, {.seq = seq(0) + 1000, .payload = 1400}}, 0xffff, 1},
      {"other options", {{.seq = seq(0)}, {.seq = seq(1), .tsval = 100}}, 0xffff, 1},
      {"not TCP", {{.seq = seq(0), .proto = 17}, {.seq = seq(1)}}, 0xffff, 1},
      {"size limit", {{.seq = seq(0)}, {.seq = seq(1)}, {.seq = seq(2)}}, 2 * 1452 + 100, 2},
      {"IP id differs only", {{.seq = seq(0)}, {.seq = seq(1), .ip_id = 9}}, 0xffff, 2},
  };
  for (const auto& c : cases) {
    std::vector<Packet> pkts;
    for (const auto& s : c.pkts) pkts.push_back(MakeTcp(s));
    // The spans point into pkts, so they are made only after the vector has stopped growing.
    std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
    EXPECT_EQ(CoalescableRun(spans, c.max_bytes), c.want) << c.name;
  }
  // A pure ACK (no payload) and a truncated packet coalesce with nothing.
  Packet ack = MakeTcp({.payload = 0});
  Packet cut = MakeTcp({});
  // 30 bytes is below the 40 that the IPv4 and TCP headers need at least.
  cut.resize(30);
  for (const Packet* p : {&ack, &cut}) {
    // Each packet is offered twice, so there is a second one to join; the answer is still 1, as 0
    // is kept for an empty list.
    std::vector<std::span<const uint8_t>> spans = {std::span<const uint8_t>(*p), std::span<const uint8_t>(*p)};
    EXPECT_EQ(CoalescableRun(spans, 0xffff), 1u);
  }
}

}  // namespace
}  // namespace cwent::platform::linux_internal
