// Handshake requests through the relay, the first-handshake check, requests
// from peers, and the learned endpoints across a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "engine/engine.h"
#include "engine/fakes_for_test.h"

namespace cwent::engine {
namespace {

using base::Duration;

class NudgeTest : public EngineFixture {
 protected:
  // Moves the clock by a second and runs one round of the request thread;
  // gives the peer IDs asked.
  std::vector<std::string> second() {
    clock_.Advance(Duration::Seconds(1));
    EXPECT_TRUE(ticker_.tick());
    std::vector<std::string> ids;
    for (auto& [hex, id] : bind_->takeRequests()) ids.push_back(id);
    return ids;
  }
  const std::string kAsked = "peer na: no WireGuard session yet; asked it through the relay to start a handshake";
};

TEST_F(NudgeTest, RequestsBackOffUpToThirtySecondsWithOneLogLine) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  std::vector<int> asked_at;
  for (int s = 1; s <= 125; ++s) {
    if (!second().empty()) asked_at.push_back(s);
  }
  EXPECT_EQ(asked_at, (std::vector<int>{1, 2, 4, 8, 16, 32, 62, 92, 122}));
  EXPECT_EQ(sink_->count(kAsked), 1);
}

TEST_F(NudgeTest, SettingTheWallClockLeavesTheBackOffsPace) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  // The wall clock is set back and forward by 10 minutes in the middle of waits.
  const std::map<int, Duration> steps = {{10, -Duration::Minutes(10)}, {40, Duration::Minutes(10)},
                                         {70, Duration::Minutes(10)}, {100, -Duration::Minutes(10)}};
  std::vector<int> asked_at;
  for (int s = 1; s <= 125; ++s) {
    if (auto it = steps.find(s); it != steps.end()) clock_.Step(it->second);
    if (!second().empty()) asked_at.push_back(s);
  }
  EXPECT_EQ(asked_at, (std::vector<int>{1, 2, 4, 8, 16, 32, 62, 92, 122}));
}

TEST_F(NudgeTest, FailedRequestsRetryEverySecondWithoutBackOff) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  bind_->fail_requests = true;
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  for (int s = 1; s <= 3; ++s) EXPECT_EQ(second().size(), 1u) << s;
  EXPECT_EQ(sink_->count(kAsked), 0);
  bind_->fail_requests = false;
  EXPECT_EQ(second().size(), 1u);  // the first success: 1 s until the next
  EXPECT_EQ(second().size(), 1u);  // then 2 s
  EXPECT_TRUE(second().empty());
  EXPECT_EQ(second().size(), 1u);
  EXPECT_EQ(sink_->count(kAsked), 1);
}

TEST_F(NudgeTest, WantsEndWithAnEndpointOrThePeer) {
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make(), c = testPeer::Make(), d = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na"), peerCfg(b.pub, "10.0.0.3", "", "nb"),
                                 peerCfg(c.pub, "10.0.0.4", "", "nc"), peerCfg(d.pub, "10.0.0.5", "", "")}));
  auto first = second();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"na", "nb", "nc"}));  // no peer ID, no request

  // The agent gives B an endpoint, C leaves, and the device learns where A
  // is: A's want is dropped at its next round without a request.
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na"), peerCfg(b.pub, "10.0.0.3", "192.0.2.3:1", "nb"),
                                 peerCfg(d.pub, "10.0.0.5", "", "")}));
  ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nendpoint=198.51.100.9:4000\n"));
  for (int s = 0; s < 40; ++s) EXPECT_TRUE(second().empty()) << s;

  // Losing the endpoint again asks nothing until a pass records a new want.
  ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nremove=true\n"));
  EXPECT_TRUE(second().empty());
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  EXPECT_EQ(second(), std::vector<std::string>{"na"});
}

TEST_F(NudgeTest, NoRequestsWhileDown) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  EXPECT_TRUE(ticker_.tick());
  EXPECT_EQ(bind_->takeRequests().size(), 1u);
  ASSERT_FALSE(e.Close());
  // The request thread has ended with the device.
  EXPECT_EQ(ticker_.inside(), 0);
  EXPECT_FALSE(ticker_.tick(std::chrono::milliseconds(50)));
  EXPECT_TRUE(bind_->takeRequests().empty());
}

TEST_F(NudgeTest, FirstHandshakeCheckRunsOnlyWhileItsConditionsHold) {
  testPeer a = testPeer::Make();
  const std::string kEp = "192.0.2.1:51820";
  const std::string kLine = "peer " + a.hex.substr(0, 12) + ": no handshake 300ms after its first path " + kEp +
                            "; initiating";
  struct Case {
    const char* name;
    std::function<void()> before_fire;
    bool initiates;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, true},
      {"endpoint moved",
       [&] { ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nendpoint=192.0.2.9:1\n")); },
       false},
      {"peer gone", [&] { ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nremove=true\n")); },
       false},
      {"handshake completed", [&] { dev().handshake(a.hex); }, false},
      {"device replaced",
       [&] {
         engine_->Close();
         ASSERT_TRUE(engine_->Configure("10.0.0.1").ok());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine& e = start();
    ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
    ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", kEp, "na")}));
    ASSERT_EQ(timers_.delays(), std::vector<Duration>{Duration::Milliseconds(300)});
    c.before_fire();
    dev().take();
    int before = sink_->count(kLine);
    timers_.fireAll();
    auto ops = dev().take();
    if (c.initiates) {
      EXPECT_EQ(ops, (std::vector<std::string>{"expire:" + a.hex, "initiate:" + a.hex}));
      EXPECT_EQ(sink_->count(kLine), before + 1);
    } else {
      EXPECT_TRUE(ops.empty());
      EXPECT_EQ(sink_->count(kLine), before);
    }
    engine_->Close();
    engine_.reset();
  }
}

// The engine's own timer thread runs the check when no timer hook is given.
TEST_F(NudgeTest, FirstHandshakeCheckOnTheEnginesOwnTimer) {
  opt_.AfterFunc = nullptr;
  Engine& e = start();
  testPeer a = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  dev().take();
  auto start_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820", "na")}));
  // The pass's own operations go; on a busy machine the check may already
  // have run behind them.
  std::vector<std::string> ops = dev().take();
  ops.erase(ops.begin(), std::find(ops.begin(), ops.end(), "expire:" + a.hex));
  while (ops.empty() && std::chrono::steady_clock::now() - start_at < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ops = dev().take();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start_at, std::chrono::milliseconds(250));
  EXPECT_EQ(ops, (std::vector<std::string>{"expire:" + a.hex, "initiate:" + a.hex}));

  // A check still pending when the engine goes does nothing.
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.9:1", "na")}));
  ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nremove=true\n"));
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820", "na")}));
  engine_.reset();
}

TEST_F(NudgeTest, HandshakeRequestsFromPeers) {
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make(), stranger = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820", "na"), peerCfg(b.pub, "10.0.0.3", "", "nb")}));
  auto hook = bind_->hook;
  ASSERT_TRUE(hook);
  dev().take();
  size_t lines = sink_->lines().size();

  hook(stranger.raw);
  EXPECT_TRUE(dev().take().empty());
  EXPECT_EQ(sink_->lines().size(), lines);

  hook(b.raw);
  EXPECT_TRUE(dev().take().empty());
  EXPECT_EQ(sink_->count("peer " + b.hex.substr(0, 12) +
                         " asked for a WireGuard handshake; no endpoint for it yet, so not initiating (the path "
                         "decision will)"),
            1);

  hook(a.raw);
  EXPECT_EQ(dev().take(), std::vector<std::string>{"initiate:" + a.hex});
  EXPECT_EQ(sink_->count("peer " + a.hex.substr(0, 12) + " asked for a WireGuard handshake; initiating"), 1);

  // Down: nothing happens.
  e.Close();
  hook(a.raw);
  EXPECT_EQ(sink_->count("peer " + a.hex.substr(0, 12) + " asked for a WireGuard handshake; initiating"), 1);
}

TEST_F(NudgeTest, LearnedEndpointsAreSavedOnChangeAndCarriedAfterARestart) {
  testPeer a = testPeer::Make(), b = testPeer::Make();
  std::string file = opt_.StateDir + "/learned-endpoints.json";
  std::vector<dataplane::PeerConfig> list = {peerCfg(a.pub, "10.0.0.2", "", "na"),
                                             peerCfg(b.pub, "10.0.0.3", "192.0.2.3:1", "nb")};
  {
    Engine& e = start();
    ASSERT_FALSE(e.ReconcilePeers(list));
    EXPECT_FALSE(base::Exists(file));  // nothing learned yet
    ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nendpoint=198.51.100.9:4000\n"));
    ASSERT_FALSE(e.ReconcilePeers(list));
    auto text = base::ReadFileNoFollow(file);
    ASSERT_TRUE(text.ok());
    // The peer with an endpoint from the agent is not recorded.
    EXPECT_EQ(*text, "{\n  \"peers\": {\n    \"" + a.hex + "\": \"198.51.100.9:4000\"\n  }\n}\n");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An unchanged pass does not write.
    ASSERT_FALSE(base::RemoveFile(file));
    ASSERT_FALSE(e.ReconcilePeers(list));
    EXPECT_FALSE(base::Exists(file));
    ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nendpoint=198.51.100.9:4001\n"));
    ASSERT_FALSE(e.ReconcilePeers(list));
    EXPECT_TRUE(base::Exists(file));
    engine_->Close();
    engine_.reset();
  }

  // After a restart the first pass gives A its learned endpoint; its want,
  // recorded because the new device had none, goes at the first round
  // without a request.
  Engine& e = start();
  dev().take();
  ASSERT_FALSE(e.ReconcilePeers(list));
  auto sets = dev().sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets[0], "public_key=" + a.hex +
                         "\nallowed_ip=10.0.0.2/32\nendpoint=198.51.100.9:4001\npersistent_keepalive_interval=20\n");
  EXPECT_TRUE(second().empty());
  // Later passes leave it to the device.
  ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nremove=true\n"));
  dev().take();
  ASSERT_FALSE(e.ReconcilePeers(list));
  EXPECT_EQ(dev().sets()[0], "public_key=" + a.hex + "\nallowed_ip=10.0.0.2/32\n");
}

TEST_F(NudgeTest, LearnedEndpointsFileProblems) {
  testPeer a = testPeer::Make();
  std::filesystem::create_directories(dir_);
  std::string file = opt_.StateDir + "/learned-endpoints.json";
  // Unreadable content is ignored.
  ASSERT_FALSE(base::WriteFileAtomic(file, "{\"peers\": [1, 2]", 0600));
  Engine& e = start();
  dev().take();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  EXPECT_EQ(dev().sets()[0], "public_key=" + a.hex + "\nallowed_ip=10.0.0.2/32\n");

  // A failed write is a warning; the pass goes on.
  std::filesystem::create_directories(file + ".tmp");
  ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nendpoint=198.51.100.9:4000\n"));
  EXPECT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  int warnings = 0;
  for (const auto& l : sink_->lines()) warnings += l.rfind("warning: save learned-endpoints.json: ", 0) == 0;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace cwent::engine
