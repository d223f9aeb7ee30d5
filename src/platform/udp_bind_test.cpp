// The standard UDP transport of either platform, over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Receive-side buffers sized for one batch.
struct Batch {
  explicit Batch(size_t n, size_t size = 2048) : storage(n, std::vector<uint8_t>(size)), sizes(n), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<EndpointPtr> eps;
};

class StdBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_ = NewStdBind();
    tx_ = NewStdBind();
    auto rx_open = rx_->Open(0);
    ASSERT_TRUE(rx_open.ok()) << rx_open.error().message();
    ASSERT_EQ(rx_open->receivers.size(), 1u);
    ASSERT_NE(rx_open->port, 0);
    recv_ = rx_open->receivers[0];
    if (!rx_open->large_receivers.empty()) large_ = rx_open->large_receivers[0];
    rx_port_ = rx_open->port;
    auto tx_open = tx_->Open(0);
    ASSERT_TRUE(tx_open.ok()) << tx_open.error().message();
    tx_port_ = tx_open->port;
    auto ep = tx_->ParseEndpoint("127.0.0.1:" + std::to_string(rx_port_));
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    to_rx_ = *ep;
  }

  // Receives until `count` datagrams arrived; returns them with their sources.
  std::vector<std::pair<std::string, EndpointPtr>> ReceiveN(size_t count, std::vector<int>* batch_sizes = nullptr) {
    std::vector<std::pair<std::string, EndpointPtr>> got;
    Batch b(rx_->BatchSize());
    while (got.size() < count) {
      auto n = recv_(b.bufs, b.sizes, b.eps);
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok()) break;
      if (batch_sizes) batch_sizes->push_back(*n);
      for (int i = 0; i < *n; ++i) {
        got.emplace_back(std::string(b.bufs[i].begin(), b.bufs[i].begin() + b.sizes[i]), b.eps[i]);
      }
    }
    return got;
  }

  base::Error SendAll(Bind& from, const std::vector<std::string>& payloads, const EndpointPtr& to) {
    std::vector<std::span<const uint8_t>> bufs;
    for (const auto& p : payloads) bufs.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    return from.Send(bufs, to);
  }

  std::unique_ptr<Bind> rx_, tx_;
  ReceiveFunc recv_;
  LargeReceiveFunc large_;  // null where the transport has no large receives
  uint16_t rx_port_ = 0, tx_port_ = 0;
  EndpointPtr to_rx_;
};

TEST_F(StdBindTest, BatchesArriveInOrderWithCachedSource) {
  // More than one batch, with unequal sizes, to exercise both the send loop
  // and the receive batching.
  std::vector<std::string> payloads;
  for (int i = 0; i < 300; ++i) payloads.push_back(std::string(1 + (i * 7) % 1400, static_cast<char>('a' + i % 26)));
  ASSERT_TRUE(SendAll(*tx_, payloads, to_rx_).ok());

  std::vector<int> batch_sizes;
  auto got = ReceiveN(payloads.size(), &batch_sizes);
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(got[i].first, payloads[i]) << "datagram " << i;
  // The datagrams were queued before the first receive: it must have batched.
  EXPECT_GT(batch_sizes[0], 1);
  for (int n : batch_sizes) EXPECT_LE(static_cast<size_t>(n), rx_->BatchSize());

  // Every datagram names the same cached endpoint object.
  std::set<const Endpoint*> objs;
  for (auto& g : got) objs.insert(g.second.get());
  EXPECT_EQ(objs.size(), 1u);
  EXPECT_EQ(got[0].second->DstToString(), "127.0.0.1:" + std::to_string(tx_port_));
  EXPECT_EQ(got[0].second->DstIP(), "127.0.0.1");
  EXPECT_EQ(got[0].second->SrcToString(), "");
}

TEST_F(StdBindTest, EqualSizedRunsArriveAsSeparateDatagrams) {
  // Runs of equal sizes go out as segmented sends; each datagram must still
  // arrive on its own, in order, across the segment-count and byte limits of
  // one send and a shorter datagram that ends a run.
  struct Case {
    const char* name;
    size_t count;
    size_t size;
  };
  const Case cases[] = {{"64-segment limit", 150, 1000}, {"byte limit", 120, 1400}, {"tiny", 100, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> payloads;
    for (size_t i = 0; i < c.count; ++i) {
      std::string p(c.size, static_cast<char>('A' + i % 50));
      p[0] = static_cast<char>(i);
      payloads.push_back(p);
    }
    payloads.push_back("short tail");
    payloads.push_back(std::string(c.size, 'z'));
    ASSERT_TRUE(SendAll(*tx_, payloads, to_rx_).ok()) << c.name;
    auto got = ReceiveN(payloads.size());
    ASSERT_EQ(got.size(), payloads.size()) << c.name;
    for (size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_EQ(got[i].first, payloads[i]) << c.name << ": datagram " << i;
    }
  }
}

TEST_F(StdBindTest, MergedRunsAreCutAcrossSmallReceiveBatches) {
  // A segmented send arrives as one merged buffer; a caller taking fewer
  // datagrams per call than the run holds gets the rest on later calls, in
  // order, and a datagram larger than its buffers is dropped alone.
  struct Case {
    const char* name;
    size_t batch;
    std::vector<size_t> sizes;
    std::vector<size_t> expect;  // indexes into sizes that arrive
  };
  std::vector<size_t> run(100, 1000), run_idx(100);
  for (size_t i = 0; i < run_idx.size(); ++i) run_idx[i] = i;
  std::vector<size_t> run_tail = run;
  run_tail.push_back(7);
  std::vector<size_t> run_tail_idx = run_idx;
  run_tail_idx.push_back(100);
  const Case cases[] = {
      {"one run, batch of 7", 7, run, run_idx},
      {"run with short tail, batch of 1", 1, run_tail, run_tail_idx},
      {"oversized between small ones", 4, {10, 3000, 20, 20}, {0, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> payloads;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string p(c.sizes[i], static_cast<char>('a' + i % 26));
      p[0] = static_cast<char>(i);
      payloads.push_back(p);
    }
    ASSERT_TRUE(SendAll(*tx_, payloads, to_rx_).ok()) << c.name;
    ASSERT_TRUE(SendAll(*tx_, {"end"}, to_rx_).ok()) << c.name;
    Batch b(c.batch);
    std::vector<std::string> got;
    while (got.empty() || got.back() != "end") {
      auto n = recv_(b.bufs, b.sizes, b.eps);
      ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
      ASSERT_GT(*n, 0) << c.name;
      ASSERT_LE(static_cast<size_t>(*n), c.batch) << c.name;
      for (int i = 0; i < *n; ++i) {
        got.emplace_back(b.bufs[i].begin(), b.bufs[i].begin() + b.sizes[i]);
        EXPECT_EQ(b.eps[i]->DstToString(), "127.0.0.1:" + std::to_string(tx_port_)) << c.name;
      }
    }
    got.pop_back();
    ASSERT_EQ(got.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(got[i], payloads[c.expect[i]]) << c.name << ": " << i;
  }
}

TEST_F(StdBindTest, LargeReceivesLeaveMergedRunsWhole) {
  // A segmented send lands whole in one buffer and its datagrams are named
  // where they lie, in order, each from the sender's endpoint; a run past one
  // send's segment limit spans buffers, and a second source gets buffers of
  // its own.
  if (!large_) GTEST_SKIP() << "no large receives on this platform";
  auto other = NewStdBind();
  auto other_open = other->Open(0);
  ASSERT_TRUE(other_open.ok());
  auto other_to_rx = other->ParseEndpoint("127.0.0.1:" + std::to_string(rx_port_));
  ASSERT_TRUE(other_to_rx.ok());
  std::vector<std::string> payloads;
  for (size_t i = 0; i < 100; ++i) {
    std::string p(1000, static_cast<char>('a' + i % 26));
    p[0] = static_cast<char>(i);
    payloads.push_back(p);
  }
  payloads.push_back("short tail");
  ASSERT_TRUE(SendAll(*tx_, payloads, to_rx_).ok());
  ASSERT_TRUE(SendAll(*other, {"from the other one"}, *other_to_rx).ok());

  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(kLargeReceiveSize));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<LargeDatagram> out(bufs.size() * kLargeMaxDatagrams);
  std::vector<std::string> got;
  std::set<uint32_t> mine, others;
  while (got.size() < payloads.size() + 1) {
    auto n = large_(bufs, out);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GT(*n, 0);
    for (int i = 0; i < *n; ++i) {
      const LargeDatagram& d = out[i];
      ASSERT_LT(d.buf, bufs.size());
      ASSERT_LE(d.offset + d.len, kLargeReceiveSize);
      got.emplace_back(bufs[d.buf].begin() + d.offset, bufs[d.buf].begin() + d.offset + d.len);
      bool from_other = got.back() == "from the other one";
      (from_other ? others : mine).insert(d.buf);
      EXPECT_EQ(d.ep->DstToString(), "127.0.0.1:" + std::to_string(from_other ? other_open->port : tx_port_)) << i;
    }
  }
  std::vector<std::string> ours;
  for (const auto& g : got) {
    if (g != "from the other one") ours.push_back(g);
  }
  EXPECT_EQ(ours, payloads);
  EXPECT_EQ(got.size(), payloads.size() + 1);
  // 101 datagrams in two sends of at most 64: two buffers, none shared.
  EXPECT_EQ(mine.size(), 2u);
  EXPECT_EQ(others.size(), 1u);
  EXPECT_FALSE(mine.count(*others.begin()));

  // With room for fewer datagrams than arrived, those beyond it are dropped.
  ASSERT_TRUE(SendAll(*tx_, std::vector<std::string>(20, std::string(500, 'x')), to_rx_).ok());
  auto n = large_(bufs, std::span(out).first(5));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5);
}

TEST_F(StdBindTest, DistinctSourcesGetDistinctEndpoints) {
  auto other = NewStdBind();
  auto opened = other->Open(0);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(SendAll(*tx_, {"one"}, to_rx_).ok());
  ASSERT_TRUE(SendAll(*other, {"two"}, to_rx_).ok());
  ASSERT_TRUE(SendAll(*tx_, {"three"}, to_rx_).ok());
  auto got = ReceiveN(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second.get(), got[2].second.get());
  EXPECT_NE(got[0].second.get(), got[1].second.get());
  EXPECT_EQ(got[1].second->DstToString(), "127.0.0.1:" + std::to_string(opened->port));

  // A reply to a received endpoint reaches its sender.
  auto back = other->Open(0);
  EXPECT_FALSE(back.ok()) << "a second Open of an open bind must fail";
  ASSERT_TRUE(SendAll(*rx_, {"reply"}, got[1].second).ok());
  Batch b(4);
  auto n = opened->receivers[0](b.bufs, b.sizes, b.eps);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(b.bufs[0].begin(), b.bufs[0].begin() + b.sizes[0]), "reply");
  EXPECT_EQ(b.eps[0]->DstToString(), "127.0.0.1:" + std::to_string(rx_port_));
}

TEST_F(StdBindTest, CloseWakesBlockedReceiveQuickly) {
  auto result = std::async(std::launch::async, [&] {
    Batch b(8);
    auto n = recv_(b.bufs, b.sizes, b.eps);
    return std::make_pair(n.ok() ? base::Error() : n.error(), steady_clock::now());
  });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(result.wait_for(milliseconds(0)), std::future_status::timeout) << "receive returned without data";
  auto closed_at = steady_clock::now();
  ASSERT_TRUE(rx_->Close().ok());
  ASSERT_EQ(result.wait_for(milliseconds(1000)), std::future_status::ready);
  auto [err, returned_at] = result.get();
  EXPECT_TRUE(err.Is(kErrNetClosed)) << err.message();
  EXPECT_LT(returned_at - closed_at, milliseconds(100));

  // Later calls fail the same way; so does sending.
  Batch b(1);
  auto again = recv_(b.bufs, b.sizes, b.eps);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kErrNetClosed));
  EXPECT_TRUE(SendAll(*rx_, {"x"}, to_rx_).Is(kErrNetClosed));
  EXPECT_TRUE(rx_->Close().ok()) << "Close is idempotent";
}

TEST_F(StdBindTest, ReopenOnSamePortAfterClose) {
  ASSERT_TRUE(rx_->Close().ok());
  auto reopened = rx_->Open(rx_port_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->port, rx_port_);
  // The old receive function stays closed; the new one gets traffic.
  Batch b(4);
  auto old = recv_(b.bufs, b.sizes, b.eps);
  EXPECT_TRUE(!old.ok() && old.error().Is(kErrNetClosed));
  ASSERT_TRUE(SendAll(*tx_, {"after reopen"}, to_rx_).ok());
  auto n = reopened->receivers[0](b.bufs, b.sizes, b.eps);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(b.bufs[0].begin(), b.bufs[0].begin() + b.sizes[0]), "after reopen");
}

TEST_F(StdBindTest, OpenOnBusyPortFails) {
  auto other = NewStdBind();
  auto opened = other->Open(rx_port_);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("address already in use"), std::string::npos)
      << opened.error().message();
}

TEST_F(StdBindTest, SendRejectsForeignEndpoint) {
  struct Foreign : Endpoint {
    void ClearSrc() override {}
    std::string DstIP() const override { return ""; }
    std::string DstToBytes() const override { return ""; }
    std::string DstToString() const override { return "relay:x"; }
    std::string SrcIP() const override { return ""; }
    std::string SrcToString() const override { return ""; }
  };
  EXPECT_FALSE(SendAll(*tx_, {"x"}, std::make_shared<Foreign>()).ok());
}

TEST(StdBindParseEndpoint, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;  // or, for a refused text, the reason
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"1.2.3.4:51820", true, "1.2.3.4", {1, 2, 3, 4, 0x6c, 0xca}},
      {"10.200.1.2:1", true, "10.200.1.2", {10, 200, 1, 2, 1, 0}},
      {"255.255.255.255:65535", true, "255.255.255.255", {255, 255, 255, 255, 0xff, 0xff}},
      {"0.0.0.0:0", true, "0.0.0.0", {0, 0, 0, 0, 0, 0}},
      {"1.2.3.4", false, "missing port", {}},
      {"1.2.3.4:", false, "bad port", {}},
      {":51820", false, "not an IPv4 address", {}},
      {"1.2.3.4:65536", false, "bad port", {}},
      {"1.2.3.4:123456", false, "bad port", {}},
      {"1.2.3.4:051820", false, "bad port", {}},
      {"1.2.3.4:-1", false, "bad port", {}},
      {"1.2.3.4:+1", false, "bad port", {}},
      {"1.2.3.4:1x", false, "bad port", {}},
      {"1.2.3.4: 1", false, "bad port", {}},
      {" 1.2.3.4:1", false, "not an IPv4 address", {}},
      {"1.2.3:1", false, "not an IPv4 address", {}},
      {"1.2.3.4.5:1", false, "not an IPv4 address", {}},
      {"01.2.3.4:1", false, "not an IPv4 address", {}},
      {"256.2.3.4:1", false, "not an IPv4 address", {}},
      {"host.example:1", false, "not an IPv4 address", {}},
      {"[::1]:51820", false, "IPv6 endpoints are not supported", {}},
      {"[fd00::1]:1", false, "IPv6 endpoints are not supported", {}},
      {"fd00::1:51820", false, "IPv6 endpoints are not supported", {}},
      {"", false, "missing port", {}},
  };
  auto bind = NewStdBind();
  for (const auto& c : cases) {
    auto ep = bind->ParseEndpoint(c.text);
    ASSERT_EQ(ep.ok(), c.ok) << c.text;
    if (!c.ok) {
      // The reason alone: the caller quotes the text once.
      EXPECT_EQ(ep.error().message(), c.ip) << c.text;
      continue;
    }
    EXPECT_EQ((*ep)->DstToString(), c.text);
    EXPECT_EQ((*ep)->DstIP(), c.ip);
    std::string bytes = (*ep)->DstToBytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.bytes) << c.text;
    EXPECT_EQ((*ep)->SrcIP(), "");
  }
  // Both platforms read a zero-padded port as its number.
  auto padded = bind->ParseEndpoint("1.2.3.4:0080");
  ASSERT_TRUE(padded.ok()) << padded.error().message();
  EXPECT_EQ((*padded)->DstToString(), "1.2.3.4:80");
}

}  // namespace
}  // namespace cwent::platform
