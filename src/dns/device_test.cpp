/*
 * Tests the DNS-answering device over FakeTun, an in-memory TUN that hands out queued packets and
 * records what is written to it. Pkt and packet build the input, a Harness wraps the fake and owns
 * the read buffers, and a test then compares the packets that come through with the replies the
 * fake recorded. Replies are checked field by field in expectValidReply, with a checksum routine
 * separate from the one under test. Since the device reads again when a batch held nothing but
 * queries, a queue must end in a packet that passes or in an error.
 */
#include "dns/device.h"

#include <gtest/gtest.h>

#include <deque>

#include "dns/message.h"
#include "dns/wire_for_test.h"

namespace cwent::dns {
namespace {

using namespace cwent::dns::testing;

// Dereferences the parse result unchecked, so s must be a valid IPv4 address.
base::IPv4Addr A(const char* s) { return *base::IPv4Addr::Parse(s); }

// Hands out queued batches, then the queued error; records every write.
struct FakeTun : platform::Tun {
  std::deque<std::vector<Bytes>> batches;
  base::Error err = platform::kErrTunClosed;
  std::vector<Bytes> written;   // each packet from the offset on
  std::vector<size_t> lengths;  // each written buffer's whole length
  bool closed = false;
  int reads = 0;

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    ++reads;
    // An empty queue must fail rather than give 0 packets: the device would take 0 as nothing left
    // to return and read again forever.
    if (batches.empty()) return err;
    std::vector<Bytes> b = std::move(batches.front());
    batches.pop_front();
    for (size_t i = 0; i < b.size(); ++i) {
      // Nothing checks the room, so a test's buffers must hold offset plus the packet.
      std::copy(b[i].begin(), b[i].end(), bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = static_cast<int>(b[i].size());
    }
    return static_cast<int>(b.size());
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) {
      written.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
      lengths.push_back(b.size());
    }
    return static_cast<int>(bufs.size());
  }
  // Large reads: each queued packet alone, with a 10-byte header before it;
  // a vector of several packets stands for a super-packet (never examined).
  std::deque<std::vector<Bytes>> large;
  bool large_reads = false;
  size_t LargeReadSize() const override { return large_reads ? 4096 : 0; }
  base::Result<platform::LargeRead> ReadLarge(std::span<uint8_t> buf, bool wait) override {
    ++reads;
    if (large.empty()) {
      // Zero packets without an error is how a read that must not wait reports that nothing is
      // there.
      if (!wait) return platform::LargeRead{};
      return err;
    }
    std::vector<Bytes> pkts = std::move(large.front());
    large.pop_front();
    // The count starts behind the header, so the returned length includes it: one 60-byte packet
    // gives a length of 70 with the IP packet at offset 10.
    size_t at = 10;
    for (const Bytes& p : pkts) {
      std::copy(p.begin(), p.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
      at += p.size();
    }
    return platform::LargeRead{at, pkts.size(), 10};
  }
  // A result that depends on i, so a test can tell that both the call and its index reached the
  // wrapped device.
  size_t CutLarge(std::span<const uint8_t>, size_t i, std::span<uint8_t>) const override { return 100 + i; }
  size_t BatchSize() const override { return 7; }
  base::Result<int> MTU() const override { return 1380; }
  std::string Name() const override { return "fake0"; }
  platform::TunEvents& Events() override { return events; }
  base::Error Close() override {
    closed = true;
    return {};
  }
  platform::TunEvents events;
};

// The defaults describe a valid query from a member to the resolver address, so a test names just
// the fields it changes. Designated initializers must follow the order of these fields.
struct Pkt {
  uint8_t proto = 17;
  const char* src = "100.80.0.5";
  const char* dst = "100.80.0.1";
  uint16_t sport = 40000, dport = 53;
  Bytes payload = query("b.home.cwent.internal", 1);
  size_t options = 0;      // bytes of IPv4 options
  uint16_t frag = 0;       // flags and fragment offset
  int udp_len = -1;        // -1: the true length
  int total = -1;          // -1: the true length
  size_t cut = 0;          // bytes cut off the end after the lengths were set
};

Bytes packet(const Pkt& p) {
  size_t ihl = 20 + p.options;
  // Anything but UDP gets 20 bytes of zeros as its transport header, enough for TCP; the ports are
  // still written into it.
  size_t l4 = p.proto == 17 ? 8 : 20;
  Bytes b(ihl + l4 + p.payload.size(), 0);
  b[0] = uint8_t(0x40 | (ihl / 4));
  // Taken before the cut at the end, so a cut packet claims more bytes than it has.
  uint16_t total = p.total >= 0 ? uint16_t(p.total) : uint16_t(b.size());
  StoreBe16(&b[2], total);
  StoreBe16(&b[6], p.frag);
  // The checksum fields stay zero in these packets, as the device does not verify checksums on
  // what it reads.
  b[8] = 64;
  b[9] = p.proto;
  StoreBe32(&b[12], A(p.src).value());
  StoreBe32(&b[16], A(p.dst).value());
  StoreBe16(&b[ihl], p.sport);
  StoreBe16(&b[ihl + 2], p.dport);
  if (p.proto == 17) StoreBe16(&b[ihl + 4], p.udp_len >= 0 ? uint16_t(p.udp_len) : uint16_t(8 + p.payload.size()));
  std::copy(p.payload.begin(), p.payload.end(), b.begin() + static_cast<std::ptrdiff_t>(ihl + l4));
  b.resize(b.size() - p.cut);
  return b;
}

// Written out independently: the 16-bit ones'-complement sum with end-around
// carry; a correct checksum makes the sum over its range 0xffff.
uint16_t onesComplementSum(const Bytes& b, size_t from, size_t to, uint32_t start = 0) {
  uint32_t s = start;
  for (size_t i = from; i < to; i += 2) {
    // An odd last byte counts as the high half of a word whose low half is zero.
    uint32_t word = uint32_t(b[i]) << 8;
    if (i + 1 < to) word |= b[i + 1];
    s += word;
    // One fold per step is enough: two 16-bit values add up to at most 0x1fffe, which folds to
    // 0xffff.
    s = (s & 0xffff) + (s >> 16);
  }
  return uint16_t(s);
}

// Expects the reply to come from the resolver's address and port 53 and to go to the client's own
// port. It must have a plain 20-byte IP header, even when the query carried options.
void expectValidReply(const Bytes& pkt, const char* client, uint16_t client_port) {
  ASSERT_GE(pkt.size(), 28u);
  EXPECT_EQ(pkt[0], 0x45);
  EXPECT_EQ(pkt[1], 0);
  EXPECT_EQ(LoadBe16(&pkt[2]), pkt.size());
  EXPECT_EQ(LoadBe16(&pkt[4]), 0);
  EXPECT_EQ(LoadBe16(&pkt[6]), 0x4000);
  EXPECT_EQ(pkt[8], 64);
  EXPECT_EQ(pkt[9], 17);
  EXPECT_EQ(base::IPv4Addr(LoadBe32(&pkt[12])), A("100.80.0.1"));
  EXPECT_EQ(base::IPv4Addr(LoadBe32(&pkt[16])), A(client));
  EXPECT_EQ(LoadBe16(&pkt[20]), 53);
  EXPECT_EQ(LoadBe16(&pkt[22]), client_port);
  EXPECT_EQ(LoadBe16(&pkt[24]), pkt.size() - 20);
  EXPECT_EQ(onesComplementSum(pkt, 0, 20), 0xffff);
  // The UDP checksum also covers a 12-byte pseudo-header: both addresses, a zero byte, the
  // protocol and the UDP length. Its sum is the start value for the sum over the UDP part.
  Bytes pseudo(pkt.begin() + 12, pkt.begin() + 20);
  pseudo.push_back(0);
  pseudo.push_back(17);
  pseudo.push_back(uint8_t((pkt.size() - 20) >> 8));
  pseudo.push_back(uint8_t(pkt.size() - 20));
  EXPECT_EQ(onesComplementSum(pkt, 20, pkt.size(), onesComplementSum(pseudo, 0, pseudo.size())), 0xffff);
  // Zero would tell the receiver that there is no checksum to verify.
  EXPECT_NE(LoadBe16(&pkt[26]), 0);
}

std::shared_ptr<Resolver> resolver() {
  auto r = NewResolver();
  auto z = NewZone("net1", "home.cwent.internal", *base::IPv4Prefix::Parse("100.80.0.0/24"),
                   {{"a", "A", A("100.80.0.5")}, {"b", "B", A("100.80.0.6")}});
  r->SetZones({*z});
  return r;
}

// Room before each packet in a buffer, standing for the space a device may need for its own
// header; it is not zero, so code that ignores the offset fails.
constexpr size_t kOffset = 16;

struct Harness {
  FakeTun* inner;
  std::unique_ptr<platform::Tun> dev;
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;

  explicit Harness(std::shared_ptr<const Resolver> r, std::vector<size_t> buf_sizes = std::vector<size_t>(4, 2048)) {
    auto fake = std::make_unique<FakeTun>();
    // The raw pointer is taken before ownership moves into the wrapper, and stays valid as long as
    // dev lives.
    inner = fake.get();
    dev = Wrap(std::move(fake), std::move(r));
    // Filled with a value other than zero, so bytes that were not written stand out in a
    // comparison.
    for (size_t s : buf_sizes) storage.emplace_back(s, 0xee);
    // The spans point into storage, so its vectors must not be resized after this.
    for (auto& s : storage) bufs.emplace_back(s);
    sizes.assign(storage.size(), 0);
  }
  // The packets one Read gives.
  base::Result<std::vector<Bytes>> read() {
    auto n = dev->Read(bufs, sizes, kOffset);
    if (!n.ok()) return n.error();
    std::vector<Bytes> out;
    // Takes the packets from the front slots, where the device has moved those it kept, with their
    // sizes moved along.
    for (int i = 0; i < *n; ++i) out.emplace_back(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]);
    return out;
  }
};

TEST(DeviceTest, ReadTable) {
  Bytes q = packet({});
  Bytes ping = packet({.proto = 1, .payload = Bytes(16, 1)});
  Bytes other = packet({.dst = "100.80.0.6", .dport = 8080, .payload = Bytes(40, 7)});
  Bytes big = packet({.dst = "100.80.0.6", .dport = 9, .payload = Bytes(1200, 3)});
  // Where a packet is expected to be answered or dropped, a later packet or batch gives Read
  // something to return. An answered query and a dropped one look alike in want; the replies count
  // tells them apart.
  struct Case {
    const char* what;
    std::deque<std::vector<Bytes>> batches;
    std::vector<Bytes> want;
    size_t replies;
  } cases[] = {
      {"a query to the resolver is answered and taken out", {{q}, {other}}, {other}, 1},
      {"port 5353 passes", {{packet({.dport = 5353})}}, {packet({.dport = 5353})}, 0},
      {"ICMP to the resolver passes", {{ping}}, {ping}, 0},
      {"TCP to the resolver's port 53 passes", {{packet({.proto = 6})}}, {packet({.proto = 6})}, 0},
      {"a query to a member's address passes", {{packet({.dst = "100.80.0.6"})}}, {packet({.dst = "100.80.0.6"})}, 0},
      {"three packets, a query in the middle", {{other, q, big}}, {other, big}, 1},
      {"a query first, two packets after it", {{q, other, big}}, {other, big}, 1},
      {"a batch of only queries is followed by the next read", {{q, q, q}, {other}}, {other}, 3},
      {"IPv4 options (header length 24)", {{packet({.options = 4})}, {other}}, {other}, 1},
      {"more fragments set: dropped", {{packet({.frag = 0x2000})}, {other}}, {other}, 0},
      {"a fragment offset: dropped", {{packet({.frag = 0x0010})}, {other}}, {other}, 0},
      {"DF alone is no fragment", {{packet({.frag = 0x4000})}, {other}}, {other}, 1},
      {"UDP length beyond the IPv4 payload: dropped", {{packet({.udp_len = 200})}, {other}}, {other}, 0},
      {"UDP length under 8: dropped", {{packet({.udp_len = 7})}, {other}}, {other}, 0},
      {"a response sent to the resolver: dropped", {{packet({.payload = cat({header(1, 0x8000, 0)})})}, {other}},
       {other}, 0},
      {"an empty DNS message: dropped", {{packet({.payload = {}})}, {other}}, {other}, 0},
      {"a UDP length shorter than the datagram reads only that much",
       {{packet({.payload = cat({query("b.home.cwent.internal", 1), Bytes(5, 0)}), .udp_len = int(8 + 12)})},
        {other}},
       {other}, 1},
      {"a total length beyond the packet is not examined", {{packet({.cut = 2})}}, {packet({.cut = 2})}, 0},
      {"a total length under header + 8 is not examined", {{packet({.total = 27})}}, {packet({.total = 27})}, 0},
      {"a packet under 28 bytes is not examined", {{Bytes(27, 0x45)}}, {Bytes(27, 0x45)}, 0},
      {"IPv6 is not examined", {{Bytes(60, 0x60)}}, {Bytes(60, 0x60)}, 0},
  };
  for (auto& c : cases) {
    // Names the case in a failure message, since the same checks run for each row.
    SCOPED_TRACE(c.what);
    // A new device and fake per case, so writes recorded for one row do not count in the next.
    Harness h(resolver());
    h.inner->batches = c.batches;
    auto got = h.read();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(h.inner->written.size(), c.replies);
    for (const auto& w : h.inner->written) expectValidReply(w, "100.80.0.5", 40000);
  }
}

TEST(DeviceTest, LargeReadsAnswerLoneQueriesAndPassTheRest) {
  Bytes q = packet({});
  Bytes other = packet({.dst = "100.80.0.6", .dport = 8080, .payload = Bytes(40, 7)});
  auto fake = std::make_unique<FakeTun>();
  FakeTun* inner = fake.get();
  inner->large_reads = true;
  auto dev = Wrap(std::move(fake), resolver());
  ASSERT_EQ(dev->LargeReadSize(), 4096u);
  // Used up in order by the calls below: the first takes three entries, the second the pair, the
  // third the last query.
  inner->large = {{q}, {q}, {other}, {q, q}, {q}};
  Bytes buf(4096);
  // Two queries answered, the packet after them read in the same call.
  auto r = dev->ReadLarge(buf, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->packets, 1u);
  // The first 10 bytes are the fake's header, and len counts them, so the packet is what lies
  // between.
  EXPECT_EQ(Bytes(buf.begin() + 10, buf.begin() + static_cast<std::ptrdiff_t>(r->len)), other);
  ASSERT_EQ(inner->written.size(), 2u);
  for (const auto& w : inner->written) expectValidReply(w, "100.80.0.5", 40000);
  // A super-packet passes whole, and cutting it is the wrapped device's.
  r = dev->ReadLarge(buf, false);
  ASSERT_TRUE(r.ok());
  // Both packets are queries to the resolver, yet neither is answered: anything but a single
  // packet is returned as it was read.
  EXPECT_EQ(r->packets, 2u);
  EXPECT_EQ(dev->CutLarge(buf, 1, buf), 101u);
  // Without waiting: a query answered, then nothing queued.
  r = dev->ReadLarge(buf, false);
  ASSERT_TRUE(r.ok());
  // After answering the query the device reads again with the same wait flag, so the empty result
  // reaches the caller instead of an error.
  EXPECT_EQ(r->packets, 0u);
  EXPECT_EQ(inner->written.size(), 3u);
  // With waiting, the wrapped device's error comes through.
  EXPECT_TRUE(dev->ReadLarge(buf, true).error().Is(platform::kErrTunClosed));
}

// The resolver exists but has no zones, so the batch is returned before a packet is looked at and
// the sizes stay as they were.
TEST(DeviceTest, NoZonesPassesQueriesUntouched) {
  Harness h(NewResolver());
  Bytes q = packet({});
  h.inner->batches = {{q, q}};
  EXPECT_EQ(*h.read(), (std::vector<Bytes>{q, q}));
  EXPECT_TRUE(h.inner->written.empty());
}

TEST(DeviceTest, ReplyPacket) {
  Harness h(resolver());
  // Two names whose replies differ by one byte: one of them has an odd length.
  h.inner->batches = {{packet({.src = "100.80.0.9", .sport = 5555, .payload = query("a.home.cwent.internal", 1), .options = 4}),
                       packet({.src = "100.80.0.9", .sport = 5555, .payload = query("ab.home.cwent.internal", 1)})},
                      {packet({.proto = 1})}};
  ASSERT_TRUE(h.read().ok());
  ASSERT_EQ(h.inner->written.size(), 2u);
  EXPECT_NE(h.inner->written[0].size() % 2, h.inner->written[1].size() % 2);
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& w = h.inner->written[i];
    EXPECT_EQ(h.inner->lengths[i], kOffset + w.size());
    expectValidReply(w, "100.80.0.9", 5555);
  }
  // The DNS message starts after 20 bytes of IP and 8 bytes of UDP header.
  Decoded d = decode(Bytes(h.inner->written[0].begin() + 28, h.inner->written[0].end()));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.answer, std::vector<std::string>{"a.home.cwent.internal. 30 IN A 100.80.0.5"});
  // The zone has no member "ab", so its query is still answered, with code 3: the name does not
  // exist.
  EXPECT_EQ(decode(Bytes(h.inner->written[1].begin() + 28, h.inner->written[1].end())).rcode(), 3);
}

TEST(DeviceTest, ChecksumThatSumsToZeroIsSentAsAllOnes) {
  // Find the two message bytes that make the UDP checksum come out as zero.
  Bytes pkt(30, 0);
  udpPacket(pkt, A("100.80.0.1"), A("100.80.0.5"), 53, 40000);
  uint16_t c = LoadBe16(&pkt[26]);  // the complement of the sum so far
  // Adding c to the sum makes it 0xffff, whose complement is 0.
  StoreBe16(&pkt[28], c);
  // The headers are written anew and the old checksum is cleared before summing, so the two added
  // bytes are all that changes the sum.
  udpPacket(pkt, A("100.80.0.1"), A("100.80.0.5"), 53, 40000);
  EXPECT_EQ(LoadBe16(&pkt[26]), 0xffff);
}

TEST(DeviceTest, PacketThatDoesNotFitItsNewSlotIsDroppedNotCut) {
  // Answering q frees slot 0, which has 200 - 16 = 184 bytes of room. The 1228-byte packet does
  // not fit there and is dropped; the 48-byte one after it does, so the slot is still put to use.
  Harness h(resolver(), {200, 2048, 2048});
  Bytes q = packet({});
  Bytes big = packet({.dst = "100.80.0.6", .dport = 9, .payload = Bytes(1200, 3)});
  Bytes small = packet({.dst = "100.80.0.6", .dport = 9, .payload = Bytes(20, 4)});
  h.inner->batches = {{q, big, small}};
  EXPECT_EQ(*h.read(), (std::vector<Bytes>{small}));
}

TEST(DeviceTest, ErrorsAndForwarding) {
  Harness h(resolver());
  base::Error boom = base::Error::New("boom");
  // Replaces the default closed error, to show that the device hands on whatever error it gets and
  // does not make its own.
  h.inner->err = boom;
  auto r = h.read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(boom));
  // Queries then an error: nothing to give, so the error comes through.
  h.inner->batches = {{packet({})}};
  r = h.read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(boom));
  // The query was answered before the failing read, so the reply is out even though the caller
  // gets an error.
  EXPECT_EQ(h.inner->written.size(), 1u);

  EXPECT_EQ(h.dev->Name(), "fake0");
  EXPECT_EQ(*h.dev->MTU(), 1380);
  EXPECT_EQ(h.dev->BatchSize(), 7u);
  // Compared by address: the caller must get the wrapped device's own object, not a copy.
  EXPECT_EQ(&h.dev->Events(), &h.inner->events);
  Bytes out(kOffset + 3, 9);
  std::span<uint8_t> bufs[1] = {out};
  EXPECT_EQ(*h.dev->Write(bufs, kOffset), 1);
  EXPECT_EQ(h.inner->written.back(), Bytes(3, 9));
  // An error converts to false when there is none, so this expects Close to succeed.
  EXPECT_FALSE(h.dev->Close());
  EXPECT_TRUE(h.inner->closed);
}

TEST(DeviceTest, WrapWithoutResolverGivesTheDeviceItself) {
  auto fake = std::make_unique<FakeTun>();
  platform::Tun* raw = fake.get();
  auto same = Wrap(std::move(fake), nullptr);
  EXPECT_EQ(same.get(), raw);
  // A resolver without zones still gets a wrapper, because the zones are looked up on each read
  // and can be set later.
  auto wrapped = Wrap(std::move(same), NewResolver());
  EXPECT_NE(wrapped.get(), raw);
  EXPECT_NE(dynamic_cast<Device*>(wrapped.get()), nullptr);
}

}  // namespace
}  // namespace cwent::dns
