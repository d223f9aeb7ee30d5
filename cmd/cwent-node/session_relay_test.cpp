#include "session_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "overlaysock/overlaysock.h"

namespace cwent::nodecmd {
namespace {

// A control whose only used call is the ticket; it records who asked.
struct TicketControl : agent::Control {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> asked;

  base::Error Heartbeat(const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<model::Peer>> Peers(const std::string&, const std::string&, const std::string&) override {
    return std::vector<model::Peer>{};
  }
  base::Error PublishWireGuard(const std::string&, const std::string&, const std::string&,
                               const std::string&) override {
    return {};
  }
  base::Result<model::RelayInfo> Relay(const std::string&, const std::string&) override {
    return base::Error::New("not asked");
  }
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id, const std::string& token) override {
    std::lock_guard lk(mu);
    asked.emplace_back(node_id, token);
    cv.notify_all();
    return base::Error::New("no tickets today");
  }
  bool waitAsked() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return !asked.empty(); });
  }
};

model::RelayInfo info(std::string endpoint, std::string protocol = "udp-v1") {
  model::RelayInfo i;
  i.endpoint = std::move(endpoint);
  i.protocol = std::move(protocol);
  return i;
}

TEST(SessionRelayTest, RefusesWhatTheSessionCannotSpeak) {
  auto make = SessionRelays(overlaysock::New({}));
  auto control = std::make_shared<TicketControl>();
  struct Case {
    model::RelayInfo info;
    std::string want;
  } cases[] = {
      {info("127.0.0.1:3478", "tcp-v1"), "unsupported relay protocol tcp-v1"},
      {info("127.0.0.1"), ""},  // no port: the resolver's own words
  };
  for (const auto& c : cases) {
    auto r = make(control, "node-a", "tok", c.info, 51821);
    ASSERT_FALSE(r.ok()) << c.info.endpoint;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(SessionRelayTest, SessionAsksTheControlAndReplacesTheOneBefore) {
  auto conn = overlaysock::New({});
  auto make = SessionRelays(conn);
  auto control = std::make_shared<TicketControl>();

  auto first = make(control, "node-a", "tok-a", info("127.0.0.1:9"), 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The session registers with a ticket from the agent's control, for this node.
  ASSERT_TRUE(control->waitAsked());
  {
    std::lock_guard lk(control->mu);
    EXPECT_EQ(control->asked.front(), std::make_pair(std::string("node-a"), std::string("tok-a")));
  }
  auto proxy = (*first)->EnsureProxy("node-b");
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(*proxy, "relay:node-b");
  // Never registered: the probe reports the relay unreachable, with why.
  auto probe = (*first)->Probe("node-b", base::Duration::Milliseconds(50));
  EXPECT_FALSE(probe.reachable);
  EXPECT_TRUE(probe.err);

  // A new session (a changed relay or node identity) closes the old one: a
  // probe of a closed session fails at once instead of waiting its time.
  auto second = make(control, "node-a", "tok-a", info("127.0.0.1:10"), 0);
  ASSERT_TRUE(second.ok());
  auto closed = [](agent::Relay& r) {
    auto start = base::Monotonic::Now();
    auto p = r.Probe("node-b", base::Duration::Seconds(5));
    return p.err && !p.reachable && base::Monotonic::Now().Since(start) < base::Duration::Seconds(2);
  };
  EXPECT_TRUE(closed(**first));
  (*second)->Close();
  EXPECT_TRUE(closed(**second));
}

}  // namespace
}  // namespace cwent::nodecmd
