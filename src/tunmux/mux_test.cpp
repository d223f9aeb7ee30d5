/*
 * Exercises the multiplexer through fake adapters, so that routing, filtering, queueing and
 * shutdown can be checked without a kernel device. A test attaches fakes, then pushes packets both
 * ways: Deliver goes through Write and reports which adapter got the packet, while PassesOut feeds
 * an adapter and looks for the packet in Read. ViewOf exposes the published member behind those
 * decisions, so a test can compare the computed lists with what the traffic does. Reader threads
 * run behind the tests, so steps that depend on their progress first wait for the fake to go idle
 * or closed.
 */
#include "tunmux/mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/ipv4.h"
#include "tunmux/fake_tun_for_test.h"

namespace cwent::tunmux {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Room in front of a packet, used both for the frames given to Write and for the buffers given to
// Read, so one offset fits both directions.
constexpr size_t kOff = 16;

// Takes the packet by value, so the caller's packet keeps its length. Cut to 19 bytes, a packet is
// one byte short of the smallest IPv4 header.
Pkt Cut(Pkt p, size_t len) {
  p.resize(len);
  return p;
}

// Replaces the high four bits of the first byte and keeps the low four, the header length: 0x45
// with v = 6 becomes 0x65. The addresses stay valid, so only the version can be the reason for a
// drop.
Pkt Version(Pkt p, int v) {
  p[0] = static_cast<uint8_t>(v << 4 | (p[0] & 0xf));
  return p;
}

// The addresses sit at bytes 12 to 19, so a packet under 20 bytes is described by its length
// alone; reading them would run past its end.
std::string Describe(const Pkt& p) {
  if (p.size() < 20) return base::Sprintf("%d bytes", static_cast<int>(p.size()));
  auto addr = [&](size_t at) { return base::IPv4Addr::FromOctets(p[at], p[at + 1], p[at + 2], p[at + 3]).String(); };
  return base::Sprintf("%s -> %s (%d bytes)", addr(12), addr(16), static_cast<int>(p.size()));
}

// A packet framed for Write: kOff bytes of room, then the packet.
struct Framed {
  // The room is filled with 0xee rather than zeros, so it cannot pass for an empty header. A
  // 24-byte packet gives 40 bytes, with the packet starting at byte 16.
  explicit Framed(const Pkt& p) : bytes(kOff + p.size(), 0xee) { std::copy(p.begin(), p.end(), bytes.begin() + kOff); }
  Pkt bytes;
};

// Lives outside an anonymous namespace because Mux names cwent::tunmux::MuxTest as its friend.
// Friendship is not inherited by the classes TEST_F derives from it, so private members are
// reached through helpers defined here, not from the test bodies.
class MuxTest : public ::testing::Test {
 protected:
  // A copy of a member's contents as text, which stays valid after the lock is released and after
  // the member is replaced.
  struct View {
    // The member's address, only compared and never dereferenced: an equal address before and
    // after a call shows that no new copy was published.
    const void* identity = nullptr;
    std::string self, prefix;
    std::vector<std::string> remote, local, want, refused, poison;
  };

  // Keeps the list's order, so comparisons against the result check the order of the prefixes as
  // well as their values.
  static std::vector<std::string> Texts(const Mux::Prefixes& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.String());
    return out;
  }
  // The member currently published for the network.
  static std::optional<View> ViewOf(Mux& mux, const std::string& id) {
    // byNet_ changes under mu_, so the lock is held until the return value is built; the strings
    // are copied before it is released.
    std::shared_lock lk(mux.mu_);
    auto it = mux.byNet_.find(id);
    if (it == mux.byNet_.end()) return std::nullopt;
    const Mux::Member& m = *it->second;
    // Filled by position, so these values must stay in the order in which View declares its
    // fields.
    return View{&m,
                m.self.String(),
                m.prefix.String(),
                Texts(m.remote),
                Texts(m.local),
                Texts(m.want),
                Texts(m.refused),
                Texts(m.poison)};
  }

  // The test and the multiplexer share the adapter, so the test can still inspect it after Remove
  // or Close. A failed Add is recorded but does not stop the test.
  std::shared_ptr<FakeTun> Attach(const std::string& id, const std::string& addr, size_t batch = 8) {
    auto tun = std::make_shared<FakeTun>(batch);
    base::Error err = mux_->Add(id, tun, addr);
    EXPECT_FALSE(err) << id << ": " << err.message();
    return tun;
  }

  // Hands one packet to Write and gives the adapter that received it:
  // "a", "b", ... or "" when it was dropped.
  std::string Deliver(const Pkt& p, const std::map<std::string, std::shared_ptr<FakeTun>>& tuns) {
    // The fakes keep what earlier calls delivered, so counts taken before the Write are what tells
    // this packet's arrival apart.
    std::map<std::string, size_t> before;
    for (auto& [id, t] : tuns) before[id] = t->Written().size();
    // The span below points into this frame, and its address is compared later with the one the
    // adapter saw, so it has to outlive both.
    Framed f(p);
    std::span<uint8_t> buf(f.bytes);
    base::Result<int> w = mux_->Write(std::span<std::span<uint8_t>>(&buf, 1), kOff);
    EXPECT_TRUE(w.ok()) << w.error().message();
    if (w.ok()) {
      EXPECT_EQ(*w, 1) << "dropped packets count as written";
    }
    // The IDs are joined, so a packet that reached two adapters gives "ab", which matches no
    // single expected owner.
    std::string got;
    for (auto& [id, t] : tuns) {
      auto written = t->Written();
      if (written.size() == before[id]) continue;
      EXPECT_EQ(written.size(), before[id] + 1);
      EXPECT_EQ(written.back(), p);
      EXPECT_EQ(t->WrittenFrom().back(), f.bytes.data()) << "handed on without a copy";
      got += id;
    }
    return got;
  }

  // Reads one batch with `count` buffers of `len` bytes each; nullopt when
  // nothing came within the deadline (the multiplexer is then closed to free
  // the blocked Read).
  std::optional<std::vector<Pkt>> ReadBatch(size_t count = 8, size_t len = 2048) {
    // Read blocks while the queue is empty, so it runs on its own thread and the test thread keeps
    // the deadline. The buffers belong to that thread's lambda, and the packets are copied out
    // before it ends.
    auto fut = std::async(std::launch::async, [this, count, len] {
      std::vector<Pkt> storage(count, Pkt(len));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<int> sizes(count, -1);
      base::Result<int> r = mux_->Read(bufs, sizes, kOff);
      std::vector<Pkt> out;
      // A failed Read gives an empty list, which callers can tell apart from the nullopt of a
      // missed deadline.
      if (!r.ok()) return out;
      for (int i = 0; i < *r; ++i) {
        // The buffers start zeroed, so a nonzero byte among the first 16 could only come from Read
        // writing into the caller's room.
        EXPECT_TRUE(std::all_of(storage[i].begin(), storage[i].begin() + kOff, [](uint8_t b) { return b == 0; }))
            << "nothing written before the offset";
        out.emplace_back(storage[i].begin() + kOff, storage[i].begin() + kOff + sizes[i]);
      }
      return out;
    });
    // After a missed deadline the multiplexer stays closed. Close has to come before the wait,
    // because the thread would otherwise stay blocked in Read and the wait would not end.
    if (fut.wait_for(seconds(5)) != std::future_status::ready) {
      mux_->Close();
      fut.wait();
      return std::nullopt;
    }
    return fut.get();
  }
  // One buffer limits Read to one packet and leaves the rest queued, which lets PassesOut look at
  // p and the marker separately. An error, a missed deadline or an empty batch gives nullopt.
  std::optional<Pkt> ReadOne() {
    auto b = ReadBatch(1);
    if (!b || b->size() != 1) return std::nullopt;
    return b->front();
  }

  // Feeds p and then a marker packet through tun and tells whether p came out
  // of Read (the marker proves that a dropped p was not just late).
  bool PassesOut(FakeTun& tun, const Pkt& p, const Pkt& marker) {
    // Both packets go through the same adapter and its single reader, so they keep their order: if
    // the marker comes out first, p was dropped. The marker itself must pass the filter, and it
    // must differ from p.
    tun.Feed(p);
    tun.Feed(marker);
    std::optional<Pkt> first = ReadOne();
    if (!first) {
      ADD_FAILURE() << "nothing read";
      return false;
    }
    // The marker has been consumed here, and the passing case reads it too, so either way the
    // queue is left empty for the next call.
    if (*first == marker) return false;
    EXPECT_EQ(*first, p);
    std::optional<Pkt> second = ReadOne();
    EXPECT_TRUE(second && *second == marker);
    return true;
  }

  // Tests that run several independent setups replace this instance or make their own instead of
  // reusing its networks.
  std::unique_ptr<Mux> mux_ = std::make_unique<Mux>("cwent0", 1420);
};

// ---- Checks and errors ----

TEST_F(MuxTest, AddChecksTheAddress) {
  struct Case {
    const char* addr;
    bool ok;
  };
  // The accepted lengths run from 1 to 32, with both ends tried. The rest fail for a different
  // reason each: length 0 or 33, IPv6, no length, no text, or an octet of 256.
  const Case cases[] = {
      {"10.0.0.5/32", true}, {"10.0.0.5/24", true},    {"10.0.0.5/1", true},
      {"10.0.0.5/0", false}, {"fd00::5/64", false},    {"10.0.0.5", false},
      {"", false},           {"10.0.0.256/24", false}, {"10.0.0.5/33", false},
  };
  for (const Case& c : cases) {
    // A new multiplexer for each case, so an earlier attachment can neither overlap nor hold the
    // ID "n".
    auto mux = std::make_unique<Mux>("cwent0", 1420);
    auto tun = std::make_shared<FakeTun>();
    base::Error err = mux->Add("n", tun, c.addr);
    if (c.ok) {
      EXPECT_FALSE(err) << c.addr << ": " << err.message();
      // Remove succeeds only for an attached network, so this also proves that Add really attached
      // it.
      EXPECT_FALSE(mux->Remove("n")) << c.addr;
    } else {
      EXPECT_EQ(err, kErrBadAddress) << c.addr;
      EXPECT_EQ(err.message(), "tunmux: the address must be an IPv4 address with its network prefix");
      EXPECT_EQ(mux->Remove("n"), kErrNoNetwork) << c.addr << ": nothing attached";
      EXPECT_EQ(tun->Closes(), 0) << c.addr << ": the caller closes a refused adapter";
    }
  }
}

TEST_F(MuxTest, AttachErrors) {
  Attach("a", "10.0.0.1/8");
  auto tun = std::make_shared<FakeTun>();

  base::Error err = mux_->Add("b", tun, "10.2.0.1/16");
  EXPECT_TRUE(err.Is(kErrOverlap));
  EXPECT_EQ(err.message(), "tunmux: the network overlaps one this node already has: 10.2.0.0/16 and 10.0.0.0/8 (a)");

  // This prefix lies inside a's own /8, yet the answer is that the network is attached, not that
  // it overlaps.
  err = mux_->Add("a", tun, "10.200.0.1/32");
  EXPECT_EQ(err, kErrAttached);
  EXPECT_EQ(err.message(), "tunmux: the network is already attached");
  EXPECT_EQ(tun->Closes(), 0) << "the caller closes a refused adapter";

  EXPECT_EQ(mux_->Remove("x"), kErrNoNetwork);
  EXPECT_EQ(mux_->Remove("x").message(), "tunmux: no such network");
  EXPECT_EQ(mux_->Readdress("x", "11.0.0.1/8"), kErrNoNetwork);
  EXPECT_EQ(mux_->SetRoutes("x", {}, {}), kErrNoNetwork);

  // Readdressing into another network's prefix fails the same way, and the
  // network keeps its address.
  ASSERT_FALSE(mux_->Add("b", tun, "11.0.0.1/8"));
  err = mux_->Readdress("b", "10.9.0.1/16");
  EXPECT_TRUE(err.Is(kErrOverlap));
  EXPECT_EQ(err.message(), "tunmux: the network overlaps one this node already has: 10.9.0.0/16 and 10.0.0.0/8 (a)");
  EXPECT_EQ(ViewOf(*mux_, "b")->prefix, "11.0.0.0/8");
  EXPECT_EQ(mux_->Readdress("b", "fd00::1/64"), kErrBadAddress);
  EXPECT_EQ(mux_->Readdress("b", "11.0.0.1/0"), kErrBadAddress);
}

// A refused SetRoutes is all or nothing: one bad entry in either list keeps the good ones from
// being applied too.
TEST_F(MuxTest, SetRoutesRefusesBadRoutesAndChangesNothing) {
  Attach("a", "10.1.0.1/16");
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.1.0/24"}, {"10.50.0.0/24"}));
  const View before = *ViewOf(*mux_, "a");
  struct Case {
    std::vector<std::string> want, local;
    const char* message;
  };
  // The message names the offending route. The third case puts a valid route before the bad one,
  // and the last has a fault in both lists, which shows that want is checked before local.
  const Case cases[] = {
      {{"0.0.0.0/0"}, {}, "route 0.0.0.0/0"},
      {{}, {"0.0.0.0/0"}, "route 0.0.0.0/0"},
      {{"192.168.2.0/24", "fd00::/8"}, {}, "route fd00::/8"},
      {{}, {"10.60.0.0/24", "10.61.0.0"}, "route 10.61.0.0"},
      {{"bad/24"}, {"0.0.0.0/0"}, "route bad/24"},
  };
  for (const Case& c : cases) {
    base::Error err = mux_->SetRoutes("a", c.want, c.local);
    EXPECT_TRUE(err.Is(kErrBadAddress)) << c.message;
    EXPECT_EQ(err.message(), std::string(kErrBadAddress.message()) + ": " + c.message);
    const View after = *ViewOf(*mux_, "a");
    // The same member is still published, so the refused call did not even replace it with an
    // equal copy.
    EXPECT_EQ(after.identity, before.identity) << c.message;
    EXPECT_EQ(after.want, before.want);
    EXPECT_EQ(after.local, before.local);
  }
  // Checks come first: an unknown network with a bad route is a bad route.
  EXPECT_TRUE(mux_->SetRoutes("x", {"0.0.0.0/0"}, {}).Is(kErrBadAddress));
}

TEST_F(MuxTest, SetRoutesMasksAndPublishesOnlyChanges) {
  Attach("a", "10.1.0.1/16");
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.1.7/24", "172.16.9.9/12"}, {"10.50.0.9/24"}));
  View v1 = *ViewOf(*mux_, "a");
  EXPECT_EQ(v1.want, (std::vector<std::string>{"192.168.1.0/24", "172.16.0.0/12"}));
  EXPECT_EQ(v1.remote, v1.want);
  EXPECT_EQ(v1.local, std::vector<std::string>{"10.50.0.0/24"});

  // The same lists, also written unmasked, publish nothing new.
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.1.0/24", "172.16.0.0/12"}, {"10.50.0.0/24"}));
  EXPECT_EQ(ViewOf(*mux_, "a")->identity, v1.identity);

  // The same prefixes in another order do.
  ASSERT_FALSE(mux_->SetRoutes("a", {"172.16.0.0/12", "192.168.1.0/24"}, {"10.50.0.0/24"}));
  View v2 = *ViewOf(*mux_, "a");
  // The lists are compared in order, so reordering counts as a change and a new copy is published
  // with the caller's order.
  EXPECT_NE(v2.identity, v1.identity);
  EXPECT_EQ(v2.remote, (std::vector<std::string>{"172.16.0.0/12", "192.168.1.0/24"}));
}

// ---- Routes, refused routes and poison ----

TEST_F(MuxTest, RouteOverlappingAnotherNetworkIsRefusedAndBlackHoled) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  std::map<std::string, std::shared_ptr<FakeTun>> tuns{{"a", a}, {"b", b}};
  ASSERT_FALSE(mux_->SetRoutes("a", {"10.2.5.0/24", "192.168.10.0/24"}, {}));

  View va = *ViewOf(*mux_, "a"), vb = *ViewOf(*mux_, "b");
  EXPECT_EQ(va.remote, std::vector<std::string>{"192.168.10.0/24"});
  EXPECT_EQ(va.refused, std::vector<std::string>{"10.2.5.0/24"});
  EXPECT_TRUE(va.poison.empty());
  EXPECT_EQ(vb.poison, std::vector<std::string>{"10.2.5.0/24"});

  const Pkt marker_b = IPv4("10.2.0.1", "10.2.0.200", 0xbb);
  const Pkt marker_a = IPv4("10.1.0.1", "10.1.0.200", 0xaa);
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.2.0.1"), tuns), "");
  EXPECT_EQ(Deliver(IPv4("10.2.6.7", "10.2.0.1"), tuns), "b");
  // The black hole works in both directions: outbound it is the destination that must lie outside
  // the poisoned prefix.
  EXPECT_FALSE(PassesOut(*b, IPv4("10.2.0.1", "10.2.5.7"), marker_b));
  EXPECT_TRUE(PassesOut(*b, IPv4("10.2.0.1", "10.2.6.7"), marker_b));
  EXPECT_EQ(Deliver(IPv4("192.168.10.9", "10.1.0.1"), tuns), "a");
  EXPECT_TRUE(PassesOut(*a, IPv4("10.1.0.1", "192.168.10.9"), marker_a));
  // The refused route is not part of a's remote list either, so the address can be reached through
  // neither network.
  EXPECT_FALSE(PassesOut(*a, IPv4("10.1.0.1", "10.2.5.7"), marker_a));
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.1.0.1"), tuns), "");

  // Withdrawn, the route no longer black-holes anything in b.
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.10.0/24"}, {}));
  EXPECT_TRUE(ViewOf(*mux_, "b")->poison.empty());
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.2.0.1"), tuns), "b");
  EXPECT_TRUE(PassesOut(*b, IPv4("10.2.0.1", "10.2.5.7"), marker_b));

  // Wanted again, then b leaves: a now accepts the route.
  ASSERT_FALSE(mux_->SetRoutes("a", {"10.2.5.0/24"}, {}));
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.1.0.1"), tuns), "");
  ASSERT_FALSE(mux_->Remove("b"));
  // Nothing sets a's routes again here: the refused route stayed in its want list, and removing b
  // had it judged anew.
  EXPECT_EQ(ViewOf(*mux_, "a")->remote, std::vector<std::string>{"10.2.5.0/24"});
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.1.0.1"), tuns), "a");
  EXPECT_TRUE(PassesOut(*a, IPv4("10.1.0.1", "10.2.5.7"), marker_a));
}

// A route offered in two networks would let a peer of the one send into the
// other's adapter: the network first by ID keeps it, the other's is refused,
// and the part both claim belongs to neither.
TEST_F(MuxTest, RouteOverlappingAnEarlierNetworksRouteIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> order;  // attach order
  };
  // Both attach orders must give the same result, because the owner of a contested route is
  // decided by the ID and not by who came first.
  for (const Case& c : {Case{"a attached first", {"a", "b"}}, Case{"b attached first", {"b", "a"}}}) {
    SCOPED_TRACE(c.name);
    // The instance of the last round stays in mux_ after the loop and is used by the check that
    // follows it.
    mux_ = std::make_unique<Mux>("cwent0", 1420);
    std::map<std::string, std::shared_ptr<FakeTun>> tuns;
    for (const auto& id : c.order) tuns[id] = Attach(id, id == "a" ? "10.1.0.1/16" : "10.2.0.1/16");
    ASSERT_FALSE(mux_->SetRoutes("b", {"192.168.1.0/24", "172.20.0.0/16"}, {}));
    ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.0.0/16", "192.168.1.0/24"}, {}));
    View va = *ViewOf(*mux_, "a"), vb = *ViewOf(*mux_, "b");
    EXPECT_EQ(va.remote, (std::vector<std::string>{"192.168.0.0/16", "192.168.1.0/24"}))
        << "routes of one network may overlap";
    EXPECT_EQ(vb.remote, std::vector<std::string>{"172.20.0.0/16"});
    EXPECT_EQ(vb.refused, std::vector<std::string>{"192.168.1.0/24"});
    EXPECT_EQ(va.poison, std::vector<std::string>{"192.168.1.0/24"});

    // A member of b sending with a source inside a's route reaches no adapter.
    EXPECT_EQ(Deliver(IPv4("192.168.1.7", "10.1.0.1"), tuns), "");
    EXPECT_EQ(Deliver(IPv4("192.168.1.7", "10.2.0.1"), tuns), "");
    EXPECT_EQ(Deliver(IPv4("192.168.5.5", "10.1.0.1"), tuns), "a");
    EXPECT_EQ(Deliver(IPv4("172.20.0.9", "10.2.0.1"), tuns), "b");
    const Pkt marker_a = IPv4("10.1.0.1", "10.1.0.200", 0xaa);
    EXPECT_FALSE(PassesOut(*tuns["a"], IPv4("10.1.0.1", "192.168.1.7"), marker_a));
    EXPECT_TRUE(PassesOut(*tuns["a"], IPv4("10.1.0.1", "192.168.5.5"), marker_a));
  }

  // b's route no longer clashes once a gives up its own: b takes it.
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.2.0/24"}, {}));
  // The route returns to its place in b's want order, ahead of the one that had been accepted
  // throughout.
  EXPECT_EQ(ViewOf(*mux_, "b")->remote, (std::vector<std::string>{"192.168.1.0/24", "172.20.0.0/16"}));
  EXPECT_TRUE(ViewOf(*mux_, "a")->poison.empty());
}

// The attach order c, a, b differs from the ID order on purpose. A poison list goes through the
// other networks by ID and takes each one's refused routes in the order they were given.
TEST_F(MuxTest, PoisonListsFollowNetworkOrder) {
  Attach("c", "10.3.0.1/16");
  Attach("a", "10.1.0.1/16");
  Attach("b", "10.2.0.1/16");
  ASSERT_FALSE(mux_->SetRoutes("c", {"10.1.7.0/24"}, {}));
  ASSERT_FALSE(mux_->SetRoutes("b", {"10.3.9.0/24", "10.1.8.0/24", "172.16.0.0/16"}, {}));
  EXPECT_EQ(ViewOf(*mux_, "a")->poison, (std::vector<std::string>{"10.3.9.0/24", "10.1.8.0/24", "10.1.7.0/24"}));
  EXPECT_EQ(ViewOf(*mux_, "b")->poison, std::vector<std::string>{"10.1.7.0/24"});
  EXPECT_EQ(ViewOf(*mux_, "c")->poison, (std::vector<std::string>{"10.3.9.0/24", "10.1.8.0/24"}));
  EXPECT_EQ(ViewOf(*mux_, "b")->remote, std::vector<std::string>{"172.16.0.0/16"});
}

// ---- Ownership of packets ----

TEST_F(MuxTest, InboundPacketsGoOnlyToTheOwningNetwork) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  std::map<std::string, std::shared_ptr<FakeTun>> tuns{{"a", a}, {"b", b}};
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.20.0/24", "192.168.10.0/24"}, {"10.50.0.0/24"}));
  ASSERT_FALSE(mux_->SetRoutes("b", {"192.168.10.0/24", "172.20.0.0/16"}, {"10.50.0.0/24", "10.60.0.0/24"}));

  struct Case {
    const char* name;
    Pkt pkt;
    const char* to;
  };
  const Case cases[] = {
      {"peer of a to a", IPv4("10.1.0.9", "10.1.0.1"), "a"},
      {"peer of b to b", IPv4("10.2.0.9", "10.2.0.1"), "b"},
      {"peer of a to b", IPv4("10.1.0.9", "10.2.0.1"), ""},
      {"unknown source to b", IPv4("203.0.113.1", "10.2.0.1"), ""},
      {"own address as source", IPv4("10.2.0.1", "10.2.0.1"), ""},
      {"accepted route of a", IPv4("192.168.20.9", "10.1.0.1"), "a"},
      {"a route both want, to a", IPv4("192.168.10.9", "10.1.0.1"), ""},
      {"a route both want, to b", IPv4("192.168.10.9", "10.2.0.1"), ""},
      {"route of b only, to a", IPv4("172.20.1.1", "10.1.0.1"), ""},
      {"route of b, to b", IPv4("172.20.1.1", "10.2.0.1"), "b"},
      {"another peer's address", IPv4("10.1.0.9", "10.1.0.77"), ""},
      {"LAN host, source of b", IPv4("10.2.0.9", "10.50.0.3"), "b"},
      {"LAN host, source of a", IPv4("10.1.0.9", "10.50.0.3"), "a"},
      {"LAN host, source of a's route", IPv4("192.168.20.9", "10.50.0.3"), "a"},
      {"LAN host, source of a route both want", IPv4("192.168.10.9", "10.50.0.3"), ""},
      {"LAN host routed into b only", IPv4("172.20.1.1", "10.60.0.3"), "b"},
      {"LAN host of b, source of a", IPv4("10.1.0.9", "10.60.0.3"), ""},
      {"LAN host nobody routes", IPv4("10.2.0.9", "10.70.0.3"), ""},
      {"19 bytes", Cut(IPv4("10.1.0.9", "10.1.0.1"), 19), ""},
      {"version 6", Version(IPv4("10.1.0.9", "10.1.0.1"), 6), ""},
      {"version 6, long", Version(IPv4("10.1.0.9", "10.1.0.1", 0, 40), 6), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Deliver(c.pkt, tuns), c.to) << c.name << ": " << Describe(c.pkt);
}

TEST_F(MuxTest, OutboundPacketsLeaveOnlyForTheirNetwork) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.10.0/24"}, {}));
  ASSERT_FALSE(mux_->SetRoutes("b", {"172.20.0.0/16"}, {"10.60.0.0/24"}));
  struct Case {
    const char* name;
    Pkt pkt;
    bool passes;
  };
  // These packets enter at b's adapter. The source must be b's own address or in its local
  // prefixes, and the destination must be in its prefix or an accepted route; failing either one
  // drops the packet.
  const Case cases[] = {
      {"own address to a peer", IPv4("10.2.0.1", "10.2.0.9"), true},
      {"another source", IPv4("10.2.0.7", "10.2.0.9"), false},
      {"a's address as source", IPv4("10.1.0.1", "10.2.0.9"), false},
      {"from a local route", IPv4("10.60.0.5", "10.2.0.9"), true},
      {"to an accepted route", IPv4("10.2.0.1", "172.20.1.1"), true},
      {"to a's route", IPv4("10.2.0.1", "192.168.10.9"), false},
      {"to a's prefix", IPv4("10.2.0.1", "10.1.0.9"), false},
      {"to nowhere", IPv4("10.2.0.1", "8.8.8.8"), false},
      {"19 bytes", Cut(IPv4("10.2.0.1", "10.2.0.9"), 19), false},
      {"version 6", Version(IPv4("10.2.0.1", "10.2.0.9"), 6), false},
  };
  const Pkt marker = IPv4("10.2.0.1", "10.2.0.200", 0xbb);
  for (const Case& c : cases) EXPECT_EQ(PassesOut(*b, c.pkt, marker), c.passes) << c.name << ": " << Describe(c.pkt);
}

TEST_F(MuxTest, WriteBatchesPerAdapterInOrder) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  const Pkt pkts[] = {IPv4("10.1.0.9", "10.1.0.1", 1), IPv4("10.2.0.9", "10.2.0.1", 2), IPv4("10.9.0.9", "10.1.0.1", 3),
                      IPv4("10.1.0.8", "10.1.0.1", 4), IPv4("10.2.0.8", "10.2.0.1", 5)};
  std::vector<Framed> framed(std::begin(pkts), std::end(pkts));
  // The spans point into framed, which therefore has to outlive the Write.
  std::vector<std::span<uint8_t>> bufs;
  for (auto& f : framed) bufs.emplace_back(f.bytes);
  base::Result<int> w = mux_->Write(bufs, kOff);
  ASSERT_TRUE(w.ok());
  // All five count, including the dropped one: a lower count would tell the WireGuard device that
  // packets were left over.
  EXPECT_EQ(*w, 5);
  // One call with two packets, not two calls: each adapter gets its share of the batch at once.
  EXPECT_EQ(a->WriteCalls(), std::vector<size_t>{2});
  EXPECT_EQ(a->Written(), (std::vector<Pkt>{pkts[0], pkts[3]}));
  EXPECT_EQ(b->WriteCalls(), std::vector<size_t>{2});
  EXPECT_EQ(b->Written(), (std::vector<Pkt>{pkts[1], pkts[4]}));
}

TEST_F(MuxTest, WriteReportsTheFirstErrorOfAnAttachedAdapter) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  a->write_err = base::Error::New("adapter a is full");
  Framed pa(IPv4("10.1.0.9", "10.1.0.1")), pb(IPv4("10.2.0.9", "10.2.0.1"));
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(pa.bytes), std::span<uint8_t>(pb.bytes)};
  base::Result<int> w = mux_->Write(bufs, kOff);
  ASSERT_FALSE(w.ok());
  // The batch for b went through, but the caller still gets a's error, so a failure is neither
  // hidden by a later success nor a reason to stop.
  EXPECT_EQ(w.error(), a->write_err);
  EXPECT_EQ(b->Written().size(), 1u) << "the other adapter still gets its batch";

  // An adapter whose network was removed meanwhile does not count.
  a->on_write = [&] { EXPECT_FALSE(mux_->Remove("a")); };
  // write_err is still set, so it is the removal alone that turns the result into success. The
  // hook calls Remove during a's write, which needs mu_ for itself, so Write must not hold the
  // lock while it calls an adapter.
  w = mux_->Write(bufs, kOff);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(*w, 2);
}

// ---- The queue towards the WireGuard device ----

TEST_F(MuxTest, ReadTakesQueuedPacketsInOrder) {
  auto a = Attach("a", "10.1.0.1/16");
  for (uint8_t i = 0; i < 3; ++i) a->Feed(IPv4("10.1.0.1", "10.1.0.9", i));
  // Waits until the reader has moved all three packets to the queue; a Read before that could
  // return a shorter batch.
  ASSERT_TRUE(a->WaitIdle());
  std::optional<std::vector<Pkt>> got = ReadBatch(8);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u) << "everything queued comes in one batch";
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ((*got)[i], IPv4("10.1.0.1", "10.1.0.9", i));
}

TEST_F(MuxTest, OversizePacketIsDroppedNotCut) {
  auto a = Attach("a", "10.1.0.1/16");
  // The buffers used below leave 1000 bytes after the offset, which is too little for this packet
  // but enough for the small one.
  const Pkt big = IPv4("10.1.0.1", "10.1.0.9", 1, 1480);
  const Pkt small = IPv4("10.1.0.1", "10.1.0.9", 2, 100);
  a->Feed(big);
  a->Feed(small);
  ASSERT_TRUE(a->WaitIdle());
  std::optional<std::vector<Pkt>> got = ReadBatch(8, kOff + 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Pkt>{small});

  // Alone in the queue, it is dropped and Read waits for the next packet.
  a->Feed(big);
  ASSERT_TRUE(a->WaitIdle());
  // The time-out shows that Read is still waiting: dropping the only packet must not make it
  // return an empty batch. The small packet then ends the wait.
  auto fut = std::async(std::launch::async, [&] { return ReadBatch(8, kOff + 1000); });
  EXPECT_EQ(fut.wait_for(milliseconds(50)), std::future_status::timeout);
  a->Feed(small);
  got = fut.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Pkt>{small});

  // A packet that fits exactly is delivered whole.
  a->Feed(big);
  // The buffer holds the offset and the packet with no byte to spare, which pins the limit: equal
  // fits, larger is dropped.
  got = ReadBatch(1, kOff + big.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Pkt>{big});
}

TEST_F(MuxTest, FullQueueDropsNewestAndReadersKeepReading) {
  auto a = Attach("a", "10.1.0.1/16", 64);
  // 1124 packets are fed into a queue with room for 1024, so exactly the last 100 have to be
  // dropped.
  constexpr size_t kExtra = 100;
  for (size_t i = 0; i < Mux::kQueueCap + kExtra; ++i) {
    // Content and length both follow the index, so a lost or misplaced packet shows up: number 300
    // carries 44 (300 - 256) and the size argument 48 (4 + 300 % 64).
    a->Feed(IPv4("10.1.0.1", "10.1.0.9", static_cast<uint8_t>(i), 4 + i % 64));
  }
  // The queue is full by now, so a reader that waited for room instead of dropping would never
  // become idle.
  ASSERT_TRUE(a->WaitIdle()) << "the reader drains its adapter while nobody reads the queue";
  std::vector<Pkt> got;
  // A batch brings at most 64 packets, so it takes at least 16 batches to collect the 1024.
  while (got.size() < Mux::kQueueCap) {
    std::optional<std::vector<Pkt>> batch = ReadBatch(64);
    ASSERT_TRUE(batch);
    got.insert(got.end(), batch->begin(), batch->end());
  }
  ASSERT_EQ(got.size(), Mux::kQueueCap);
  // Had the oldest packets been dropped instead, the first one here would be number 100 and not
  // number 0.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], IPv4("10.1.0.1", "10.1.0.9", static_cast<uint8_t>(i), 4 + i % 64)) << i;
  }
  const Pkt marker = IPv4("10.1.0.1", "10.1.0.200", 0xaa);
  // The queue has been emptied, so there is room again. The batch must hold the marker alone; any
  // of the 100 surplus packets would come before it.
  a->Feed(marker);
  std::optional<std::vector<Pkt>> rest = ReadBatch(64);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<Pkt>{marker}) << "the packets beyond the queue's room were dropped";
}

// ---- Changing and leaving networks ----

TEST_F(MuxTest, ReaddressMovesAddressAndPrefixAndKeepsRoutes) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  std::map<std::string, std::shared_ptr<FakeTun>> tuns{{"a", a}, {"b", b}};
  ASSERT_FALSE(mux_->SetRoutes("a", {"10.2.5.0/24", "192.168.10.0/24"}, {"10.50.0.0/24"}));
  EXPECT_EQ(ViewOf(*mux_, "b")->poison, std::vector<std::string>{"10.2.5.0/24"});

  // A new address in a smaller prefix: 10.2.5.0/24 no longer overlaps b.
  ASSERT_FALSE(mux_->Readdress("b", "10.2.0.4/24"));
  View vb = *ViewOf(*mux_, "b");
  EXPECT_EQ(vb.self, "10.2.0.4");
  EXPECT_EQ(vb.prefix, "10.2.0.0/24");
  EXPECT_TRUE(vb.poison.empty());
  EXPECT_EQ(ViewOf(*mux_, "a")->remote, (std::vector<std::string>{"10.2.5.0/24", "192.168.10.0/24"}));
  EXPECT_EQ(Deliver(IPv4("10.2.0.9", "10.2.0.1"), tuns), "") << "the old address is gone";
  EXPECT_EQ(Deliver(IPv4("10.2.0.9", "10.2.0.4"), tuns), "b");
  EXPECT_EQ(Deliver(IPv4("10.2.7.9", "10.2.0.4"), tuns), "") << "outside the new prefix";
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.1.0.1"), tuns), "a");
  // Sent from the new address: a marker from the old one would be dropped by the filter and
  // PassesOut would have nothing to read.
  const Pkt marker_b = IPv4("10.2.0.4", "10.2.0.200", 0xbb);
  EXPECT_FALSE(PassesOut(*b, IPv4("10.2.0.1", "10.2.0.9"), marker_b));
  EXPECT_TRUE(PassesOut(*b, IPv4("10.2.0.4", "10.2.0.9"), marker_b));

  // A change of the prefix length alone, keeping the routes.
  ASSERT_FALSE(mux_->Readdress("a", "10.1.0.1/24"));
  View va = *ViewOf(*mux_, "a");
  EXPECT_EQ(va.prefix, "10.1.0.0/24");
  EXPECT_EQ(va.want, (std::vector<std::string>{"10.2.5.0/24", "192.168.10.0/24"}));
  EXPECT_EQ(va.local, std::vector<std::string>{"10.50.0.0/24"});
  EXPECT_EQ(Deliver(IPv4("10.1.5.5", "10.1.0.1"), tuns), "");
  EXPECT_EQ(Deliver(IPv4("10.1.0.5", "10.1.0.1"), tuns), "a");

  // Growing back over the route refuses it again.
  ASSERT_FALSE(mux_->Readdress("b", "10.2.0.4/16"));
  // Accepting a route is not final: b's wider prefix covers it again, so it moves back from remote
  // to refused.
  EXPECT_EQ(ViewOf(*mux_, "a")->refused, std::vector<std::string>{"10.2.5.0/24"});
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.1.0.1"), tuns), "");
}

TEST_F(MuxTest, ReaddressOfSeveralNetworksAtOnce) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  auto c = Attach("c", "10.3.0.1/16");
  std::map<std::string, std::shared_ptr<FakeTun>> tuns{{"a", a}, {"b", b}, {"c", c}};
  ASSERT_FALSE(mux_->SetRoutes("a", {"192.168.10.0/24"}, {}));
  EXPECT_TRUE(mux_->Attached("a"));
  EXPECT_FALSE(mux_->Attached("x"));

  // One at a time, a swap can never start; together it can, addresses too.
  EXPECT_TRUE(mux_->Readdress("a", "10.2.0.1/16").Is(kErrOverlap));
  // Each new prefix is compared with the other's new one, not with the one it is about to give up,
  // so the exchange has no overlap. Both members change in the same call.
  ASSERT_FALSE(mux_->Readdress(std::map<std::string, std::string>{{"a", "10.2.0.1/16"}, {"b", "10.1.0.1/16"}}));
  EXPECT_EQ(ViewOf(*mux_, "a")->prefix, "10.2.0.0/16");
  EXPECT_EQ(ViewOf(*mux_, "b")->self, "10.1.0.1");
  EXPECT_EQ(ViewOf(*mux_, "a")->remote, std::vector<std::string>{"192.168.10.0/24"});
  EXPECT_EQ(Deliver(IPv4("10.2.0.9", "10.2.0.1"), tuns), "a");
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.1.0.1"), tuns), "b");
  EXPECT_EQ(Deliver(IPv4("192.168.10.9", "10.2.0.1"), tuns), "a");
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.2.0.1"), tuns), "") << "a's old prefix is b's now";

  // Checked against each other and against the networks that stay; a fault
  // changes nothing.
  struct Case {
    std::map<std::string, std::string> moves;
    std::string err;
  };
  // In order: two moves that overlap each other, a move into c, which is not moving, an unknown
  // network, and a bad length. In the first three lines of faults the message names the network
  // being run into; in the last two cases a's own move is valid and must still not happen.
  const Case cases[] = {
      {{{"a", "10.5.0.1/16"}, {"b", "10.5.9.1/24"}},
       "tunmux: the network overlaps one this node already has: 10.5.0.0/16 and 10.5.9.0/24 (b)"},
      {{{"a", "10.3.0.9/24"}},
       "tunmux: the network overlaps one this node already has: 10.3.0.0/24 and 10.3.0.0/16 (c)"},
      {{{"a", "10.5.0.1/16"}, {"x", "10.6.0.1/16"}}, "tunmux: no such network"},
      {{{"a", "10.5.0.1/16"}, {"b", "10.6.0.1/0"}},
       "tunmux: the address must be an IPv4 address with its network prefix"},
  };
  // After each case both networks must still have the prefixes from the swap above, so the cases
  // do not depend on each other.
  for (const Case& k : cases) {
    base::Error err = mux_->Readdress(k.moves);
    EXPECT_EQ(err.message(), k.err);
    EXPECT_EQ(ViewOf(*mux_, "a")->prefix, "10.2.0.0/16");
    EXPECT_EQ(ViewOf(*mux_, "b")->prefix, "10.1.0.0/16");
  }

  ASSERT_FALSE(mux_->Remove("c"));
  EXPECT_FALSE(mux_->Attached("c"));
}

TEST_F(MuxTest, RemoveWhileReadingClosesAndJoins) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  std::map<std::string, std::shared_ptr<FakeTun>> tuns{{"a", a}, {"b", b}};
  // With the reader blocked in the adapter, Remove can only join it after closing the adapter,
  // which is what makes that read return.
  ASSERT_TRUE(a->WaitIdle()) << "the reader waits in the adapter's Read";
  a->close_err = base::Error::New("adapter a: close failed");

  // The close error is handed back, but the network is gone all the same: a second Remove finds
  // nothing, and the adapter is not closed twice.
  EXPECT_EQ(mux_->Remove("a"), a->close_err);
  EXPECT_EQ(a->Closes(), 1);
  EXPECT_EQ(a->Inside(), 0) << "the reader has left Read when Remove returns";
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.1.0.1"), tuns), "");
  EXPECT_EQ(mux_->SetRoutes("a", {}, {}), kErrNoNetwork);
  EXPECT_EQ(mux_->Remove("a"), kErrNoNetwork);

  // The network can come back on a new adapter.
  auto a2 = Attach("a", "10.1.0.1/16");
  // The old adapter stays in the map under "a", so a packet that reached both would give "aa2"
  // instead of "a2".
  tuns["a2"] = a2;
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.1.0.1"), tuns), "a2");
  EXPECT_TRUE(PassesOut(*a2, IPv4("10.1.0.1", "10.1.0.9"), IPv4("10.1.0.1", "10.1.0.200")));
  EXPECT_EQ(a->Closes(), 1);
}

TEST_F(MuxTest, FailedAdapterIsDetachedAndFiltersRecomputed) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  std::map<std::string, std::shared_ptr<FakeTun>> tuns{{"a", a}, {"b", b}};
  // The reader is parked in a read before the routes change, so it is holding a replaced copy when
  // that read fails. Detaching has to follow the links to the newest copy to recognise the network
  // as still its own.
  ASSERT_TRUE(a->WaitIdle());
  // a's reader still holds the copy it was started with.
  ASSERT_FALSE(mux_->SetRoutes("a", {"10.2.5.0/24"}, {}));
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.2.0.1"), tuns), "");

  a->FailReads(base::Error::New("adapter a: read failed"));
  // The detach runs on the reader's own thread, so the test waits for the close and for the reader
  // to leave before it looks at the result.
  ASSERT_TRUE(a->WaitClosed());
  ASSERT_TRUE(a->WaitNoReader());
  EXPECT_EQ(a->Closes(), 1);
  EXPECT_EQ(mux_->SetRoutes("a", {}, {}), kErrNoNetwork);
  EXPECT_EQ(mux_->Remove("a"), kErrNoNetwork);
  // Losing an adapter recomputes the other networks' lists just as Remove does, so an address that
  // was contested goes back to b.
  EXPECT_TRUE(ViewOf(*mux_, "b")->poison.empty()) << "b no longer black-holes a's route";
  EXPECT_EQ(Deliver(IPv4("10.2.5.7", "10.2.0.1"), tuns), "b");
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.1.0.1"), tuns), "");

  // The engine attaches the network again on a new adapter.
  auto a2 = Attach("a", "10.1.0.1/16");
  tuns["a2"] = a2;
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.1.0.1"), tuns), "a2");
  EXPECT_EQ(a->Closes(), 1);
}

TEST_F(MuxTest, CloseEndsEverything) {
  auto a = Attach("a", "10.1.0.1/16");
  auto b = Attach("b", "10.2.0.1/16");
  // Both readers are parked in their adapters, so Close has to free them as well as the Read
  // started below.
  ASSERT_TRUE(a->WaitIdle());
  ASSERT_TRUE(b->WaitIdle());
  auto blocked = std::async(std::launch::async, [&] {
    std::vector<Pkt> storage(4, Pkt(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(4);
    return mux_->Read(bufs, sizes, kOff);
  });
  // No result after 20 ms: the Read is waiting on the empty queue when Close is called, not
  // failing beforehand.
  ASSERT_EQ(blocked.wait_for(milliseconds(20)), std::future_status::timeout);

  EXPECT_FALSE(mux_->Close());
  ASSERT_EQ(blocked.wait_for(seconds(5)), std::future_status::ready) << "Close wakes a blocked Read";
  base::Result<int> r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file already closed");
  EXPECT_TRUE(r.error().Is(platform::kErrTunClosed)) << "the WireGuard device ends its reader on it";
  for (auto* t : {a.get(), b.get()}) {
    EXPECT_EQ(t->Closes(), 1);
    EXPECT_EQ(t->Inside(), 0) << "every reader thread is joined";
  }

  auto c = std::make_shared<FakeTun>();
  base::Error err = mux_->Add("c", c, "10.3.0.1/16");
  EXPECT_EQ(err.message(), "file already closed");
  // A refused adapter still belongs to the caller, even when the refusal comes from a closed
  // multiplexer.
  EXPECT_EQ(c->Closes(), 0);
  std::optional<std::vector<Pkt>> again = ReadBatch();
  // An answer at all means Read returned by itself; a Read that blocked after Close would have
  // given nullopt at the deadline.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << "Read fails at once";
  EXPECT_EQ(mux_->Remove("a"), kErrNoNetwork);
  // Write does not fail after Close: the packet counts as written, which Deliver checks, and
  // reaches no adapter.
  EXPECT_EQ(Deliver(IPv4("10.1.0.9", "10.1.0.1"), {{"a", a}}), "");

  EXPECT_FALSE(mux_->Close());
  EXPECT_EQ(a->Closes(), 1) << "a second Close does nothing";
  // The up event can still be taken after Close; the next call gives nullopt, which marks the end
  // of the events.
  EXPECT_EQ(mux_->Events().Next(), platform::TunEvent::kUp);
  EXPECT_EQ(mux_->Events().Next(), std::nullopt);
  EXPECT_EQ(mux_->Name(), "cwent0");
  EXPECT_EQ(*mux_->MTU(), 1420);
}

// ---- Everything at once (also the ThreadSanitizer run's subject) ----

TEST_F(MuxTest, ConcurrentTrafficAndChangesKeepNetworksApart) {
  // Traffic runs in both directions on five threads while the test thread changes routes,
  // addresses and membership. What passes at a given moment depends on timing, so the checks cover
  // only what must hold in every state.
  auto a = Attach("a", "10.1.0.1/16", 16);
  auto b = Attach("b", "10.2.0.1/16", 16);
  // Atomic because the adapters' checks run on whichever writer thread delivers the packet.
  std::atomic<int> leaks{0}, delivered{0};
  // Whatever reaches an adapter must come from inside its network.
  auto guard = [&](const char* net_prefix) {
    base::IPv4Prefix net = *base::IPv4Prefix::Parse(net_prefix);
    // net is copied because it ends with the outer call, while the returned check lives on in the
    // adapter. The counters are held by reference and outlive the traffic.
    return [&, net](const Pkt& p) {
      base::IPv4Addr src = base::IPv4Addr::FromOctets(p[12], p[13], p[14], p[15]);
      if (!net.Contains(src)) ++leaks;
      ++delivered;
    };
  };
  a->check_write = guard("10.1.0.0/16");
  // b shrinks to a /24 in odd rounds, but that /24 lies inside this /16, so the check holds for
  // both sizes.
  b->check_write = guard("10.2.0.0/16");

  std::atomic<bool> stop{false};
  std::atomic<int> outbound{0}, bad_outbound{0};
  std::thread consumer([&] {
    std::vector<Pkt> storage(Mux::kBatchSize, Pkt(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(Mux::kBatchSize);
    for (;;) {
      base::Result<int> r = mux_->Read(bufs, sizes, kOff);
      // Close makes Read fail, and that is the only way out of this loop.
      if (!r.ok()) return;
      for (int i = 0; i < *r; ++i) {
        const uint8_t* p = storage[i].data() + kOff;
        // Outbound packets carry this node's own address in a network
        // whose prefix holds the destination.
        bool ok = (p[12] == 10 && p[13] == p[17] && p[14] == 0 && p[15] == 1) && p[16] == 10;
        if (!ok) ++bad_outbound;
        ++outbound;
      }
    }
  });
  std::thread feeder([&] {
    // The feeder pauses while either adapter has more than 256 packets pending, so the backlog
    // stays small. The pause also watches stop, or the join at the end could hang.
    for (int i = 0; !stop; ++i) {
      a->Feed(IPv4("10.1.0.1", "10.1.0.9"));
      a->Feed(IPv4("10.1.0.1", "10.2.0.9"));  // into b's prefix: never leaves
      b->Feed(IPv4("10.2.0.1", "10.2.0.9"));
      // Whether this one passes depends on b's current prefix and on a's route at that moment, so
      // neither outcome is asserted.
      b->Feed(IPv4("10.2.0.1", "10.2.5.7"));
      b->Feed(IPv4("10.1.0.1", "10.2.0.9"));  // a's address: never leaves
      while (!stop && (a->Pending() > 256 || b->Pending() > 256)) std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      // Each writer has its own frames, so the threads share no buffers. The set mixes packets
      // with a clear owner, packets that cross networks, and ones whose owner changes or comes and
      // goes with the rounds.
      std::vector<Framed> framed{
          Framed(IPv4("10.1.0.9", "10.1.0.1")), Framed(IPv4("10.2.0.9", "10.2.0.1")),
          Framed(IPv4("10.1.0.9", "10.2.0.1")), Framed(IPv4("10.2.0.9", "10.1.0.1")),
          Framed(IPv4("10.2.5.7", "10.2.0.1")), Framed(IPv4("10.3.0.9", "10.3.0.1")),
          Framed(IPv4("10.1.0.9", "10.3.0.1")), Framed(IPv4("10.2.0.9", "10.50.0.3")),
      };
      std::vector<std::span<uint8_t>> bufs;
      for (auto& f : framed) bufs.emplace_back(f.bytes);
      while (!stop) {
        // Adapters removed meanwhile make errors that do not count; the
        // fakes never fail otherwise.
        base::Result<int> r = mux_->Write(bufs, kOff);
        EXPECT_TRUE(r.ok()) << r.error().message();
      }
    });
  }
  // Keeps the detached adapters alive, so that the last check can still ask each one whether a
  // reader is inside.
  std::vector<std::shared_ptr<FakeTun>> cs;
  for (int round = 0; round < 100; ++round) {
    EXPECT_FALSE(mux_->SetRoutes(
        "a", round % 2 ? std::vector<std::string>{"10.2.5.0/24"} : std::vector<std::string>{"192.168.10.0/24"}, {}));
    EXPECT_FALSE(
        mux_->SetRoutes("b", {}, round % 3 ? std::vector<std::string>{"10.50.0.0/24"} : std::vector<std::string>{}));
    EXPECT_FALSE(mux_->Readdress("b", round % 2 ? "10.2.0.1/24" : "10.2.0.1/16"));
    auto c = std::make_shared<FakeTun>(4);
    c->check_write = guard("10.3.0.0/16");
    // The same ID and prefix are used every round, so this succeeds only if the previous round's
    // network has left completely.
    ASSERT_FALSE(mux_->Add("c", c, "10.3.0.1/16"));
    c->Feed(IPv4("10.3.0.1", "10.3.0.9"));
    c->Feed(IPv4("10.3.0.1", "10.1.0.9"));
    // Every fifth round, 20 of 100, the network leaves through a failed read instead of Remove, so
    // both ways out run under traffic. The waits keep the Remove below from racing with the
    // detach.
    if (round % 5 == 0) {
      c->FailReads(base::Error::New("adapter c: read failed"));
      ASSERT_TRUE(c->WaitClosed());
      ASSERT_TRUE(c->WaitNoReader());
      EXPECT_EQ(mux_->Remove("c"), kErrNoNetwork) << "detached already";
    } else {
      EXPECT_FALSE(mux_->Remove("c"));
    }
    // Exactly one close in either case: the detach and Remove must not both close the adapter.
    EXPECT_EQ(c->Closes(), 1);
    cs.push_back(std::move(c));
    std::this_thread::sleep_for(milliseconds(1));
  }
  // The order matters: the writers and the feeder end on stop, but the consumer may be blocked in
  // Read, which only Close frees, so it is joined last.
  stop = true;
  for (auto& t : writers) t.join();
  feeder.join();
  EXPECT_FALSE(mux_->Close());
  consumer.join();
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(bad_outbound.load(), 0);
  // Without these two, the checks for zero would also pass if no packet had moved at all.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_GT(outbound.load(), 0);
  for (auto& c : cs) EXPECT_EQ(c->Inside(), 0);
}

}  // namespace cwent::tunmux
