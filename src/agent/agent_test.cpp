/*
 * The tests drive an AgentImpl against fakes: a Fixture holds the node state, the fake control,
 * dataplane and relay and the captured log lines, and make() builds the agent from them. A test
 * first swaps fakes and sets the deps and config hooks, then calls make(), and afterwards changes
 * state or injected errors between passes. The pass tests call Reconcile directly and compare what
 * reached the dataplane, the control and the log. The loop, watch and liveness tests run the agent
 * on a thread through Loop, with a shortened LoopTiming, and poll with waitFor until the expected
 * effect shows.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_impl.h"
#include "agent/fakes_test.h"
#include "base/format.h"
#include "node/client.h"

namespace cwent::agent {
namespace {

using namespace fakes;

// The path mode is compared with its case, so "Auto" is refused although "auto" is a mode, and an
// empty mode is refused too. The third row has a valid mode, so that the error about accepted
// routes is the one that surfaces.
TEST(AgentNewTest, RefusesBadSettings) {
  struct Case {
    std::string mode, accept, want;
  } cases[] = {
      {"Auto", "", "invalid path mode \"Auto\""},
      {"", "", "invalid path mode \"\""},
      {"direct", "some", "invalid --accept-routes \"some\" (private, all or none)"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.PathMode = c.mode;
    cfg.AcceptRoutes = c.accept;
    auto a = Agent::New(nullptr, cfg, {});
    ASSERT_FALSE(a.ok()) << c.mode;
    EXPECT_EQ(a.error().message(), c.want);
  }
  // Unlike the path mode, an empty AcceptRoutes is a legal setting. Construction also has to
  // succeed with a null logger and empty Deps here.
  for (std::string ok : {"", "private", "all", "none"}) {
    Config cfg;
    cfg.PathMode = "direct";
    cfg.AcceptRoutes = ok;
    EXPECT_TRUE(Agent::New(nullptr, cfg, {}).ok()) << ok;
  }
}

// Four peers go in and three configurations come out. A missing key drops the peer, while a
// missing or roaming endpoint keeps it with an empty Endpoint.
TEST(AgentPassTest, DirectModeBuildsPeerConfigs) {
  Fixture f;
  f.control->peers = {
      peer("b", "100.80.0.2", "KEYB=", "10.77.2.2:51821"),
      peer("c", "100.80.0.3", "", "10.77.3.2:51821"),  // no key: no peer
      peer("d", "100.80.0.4", "KEYD=", " Roaming "),   // roaming: no endpoint
      peer("e", "100.80.0.5", "KEYE=", ""),
  };
  auto a = f.make();
  ASSERT_FALSE(a->Reconcile());
  ASSERT_EQ(f.dp->reconciles.size(), 1u);
  const auto& got = f.dp->reconciles[0];
  ASSERT_EQ(got.size(), 3u);
  // The comparison is by position: the configurations keep the control's order, with the keyless
  // peer closed up, so KEYD= moves from index 2 to index 1.
  EXPECT_EQ(got[0], (dataplane::PeerConfig{"KEYB=", "100.80.0.2", "10.77.2.2:51821", "", {}, {}}));
  EXPECT_EQ(got[1], (dataplane::PeerConfig{"KEYD=", "100.80.0.4", "", "", {}, {}}));
  EXPECT_EQ(got[2], (dataplane::PeerConfig{"KEYE=", "100.80.0.5", "", "", {}, {}}));
  EXPECT_EQ(f.dp->configured, std::vector<std::string>{"100.80.0.1"});
  // Nothing follows the blank in the published text, while the summary line of the same pass reads
  // advertise=roaming: an agent without an endpoint still publishes its key.
  EXPECT_EQ(f.control->published, std::vector<std::string>{"UFVCS0VZ "});
  EXPECT_EQ(f.control->heartbeats, 1);
  // The summary is the pass's last line, and its peers=3 counts the configurations handed to the
  // dataplane, not the four peers the control returned.
  EXPECT_EQ(f.lines->get().back(),
            "reconciled interface=cwt0 network=net1 address=100.80.0.1/32 listen=51821 advertise=roaming "
            "path=direct wg=fp(UFVCS0VZ) peers=3");
}

// Each row breaks one step of the pass and pins the exact text that comes out. Errors of the load,
// publish and peer-fetch steps gain a prefix naming the step; those of Configure and
// ReconcilePeers come through unchanged.
TEST(AgentPassTest, StepErrors) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string want;
  } cases[] = {
      {"load", [](Fixture& f) { f.setState(base::Error::New("open node.json: no such file or directory")); },
       "load node state: open node.json: no such file or directory"},
      {"unregistered",
       [](Fixture& f) {
         node::LocalState st;
         f.setState(st);
       },
       "node has not been registered"},
      {"no token",
       [](Fixture& f) {
         // This state is in no network as well, and such a pass would succeed on a fresh agent.
         // The token error therefore also shows that the token is checked before the no-network
         // case is taken.
         auto st = registered({});
         st.NodeAuthToken.clear();
         f.setState(st);
       },
       "node authentication token missing; run cwent reauth"},
      {"bad address", [](Fixture& f) { f.setState(registered({{"net1", "127.0.0.1"}})); },
       "node.json: the address of network net1: \"127.0.0.1\" is not a valid overlay address (cwent leave net1, "
       "then join again)"},
      {"configure", [](Fixture& f) { f.dp->configure_err = base::Error::New("wg not found"); }, "wg not found"},
      {"publish", [](Fixture& f) { f.control->publish_err = base::Error::New("control returned 500 x: y"); },
       "publish wireguard endpoint: control returned 500 x: y"},
      {"peers", [](Fixture& f) { f.control->peers_err = base::Error::New("timeout"); }, "fetch peers: timeout"},
      {"reconcile", [](Fixture& f) { f.dp->reconcile_err = base::Error::New("configure peer 1: boom"); },
       "configure peer 1: boom"},
      {"two networks", [](Fixture& f) { f.setState(registered({{"a", "100.80.0.1"}, {"b", "100.81.0.1"}})); },
       "this device is in 2 networks; one interface per network needs --dataplane userspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps one row's injected error out of the next.
    Fixture f;
    c.setup(f);
    auto a = f.make();
    EXPECT_EQ(a->Reconcile().message(), c.want);
  }
  // A failed heartbeat is ignored.
  Fixture f;
  f.control->heartbeat_err = base::Error::New("down");
  EXPECT_FALSE(f.make()->Reconcile());
}

// The "fetch peers" prefix is added around the error, not in place of it: Is must still find the
// original cause. Run depends on the same property when it tells skipped peers from other
// failures.
TEST(AgentPassTest, WatchErrorKeepsCauseForIdentity) {
  Fixture f;
  auto cause = base::Error::New("connection refused");
  f.control->peers_err = cause;
  EXPECT_TRUE(f.make()->Reconcile().Is(cause));
}

TEST(AgentPassTest, PeerChecksDropBadAddressesAndLogOnce) {
  Fixture f;
  f.control->peers = {
      peer("b", "100.80.0.2", "KEYB=", ""),
      peer("bad", "224.0.0.1", "KEYX=", ""),
      peer("me", "100.80.0.1", "KEYM=", ""),  // claims this device's own address
      peer("ctl", "100.80.0.9", "KEYC=", ""),
  };
  // The last peer gets a newline in its name and an address of three parts. The name must be
  // escaped before it is logged, or one message would spread over two lines.
  f.control->peers[3].name = "evil\nname";
  f.control->peers[3].address = "1.2.3";
  auto a = f.make();
  ASSERT_FALSE(a->Reconcile());
  ASSERT_FALSE(a->Reconcile());
  // The second pass is the one examined: the bad peers stay dropped although their log lines are
  // no longer written.
  ASSERT_EQ(f.dp->reconciles[1].size(), 1u);
  EXPECT_EQ(f.dp->reconciles[1][0].PublicKey, "KEYB=");
  // Three peers are dropped in each of two passes, six drops in all, and each reason is logged
  // once.
  EXPECT_EQ(f.lines->count("peer "), 3);
  auto lines = f.lines->get();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "peer bad-name (bad) in net1 skipped: address \"224.0.0.1\" is not a unicast IPv4 address"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "peer me-name (me) in net1 skipped: address \"100.80.0.1\" is this device's own address"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "peer evil\\nname (ctl) in net1 skipped: address \"1.2.3\" is not a unicast IPv4 address"),
            lines.end());
}

// The route is taken out of the peer's configuration but the peer itself stays, as the access to
// reconciles[0][0] needs. The notice appears once over two passes.
TEST(AgentPassTest, KernelIgnoresLanRoutesWithOneLine) {
  Fixture f;
  auto p = peer("b", "100.80.0.2", "KEYB=", "");
  p.routes = {"192.168.50.0/24"};
  f.control->peers = {p};
  auto a = f.make();
  ASSERT_FALSE(a->Reconcile());
  ASSERT_FALSE(a->Reconcile());
  EXPECT_TRUE(f.dp->reconciles[0][0].Routes.empty());
  EXPECT_EQ(f.lines->count("routes via b-name ignored: LAN routes need --dataplane userspace"), 1);
}

TEST(AgentPassTest, RelayMode) {
  {
    // The relay details come from the control before any relay is made, so a failed fetch ends the
    // pass with no relay built.
    Fixture f;
    f.control->relay_err = base::Error::New("control returned 404 Not Found: ");
    auto a = f.make("relay", {}, true);
    EXPECT_EQ(a->Reconcile().message(), "fetch relay: control returned 404 Not Found: ");
    EXPECT_EQ(f.new_relays, 0);
  }
  {
    Fixture f;
    f.control->peers = {peer("bb", "100.80.0.2", "KEYB=", "10.0.0.2:1"), peer("c", "100.80.0.3", "", "")};
    auto a = f.make("relay", {}, true);
    ASSERT_FALSE(a->Reconcile());
    // The relay is made once; a later relay failure at the control is not followed.
    f.control->relay_err = base::Error::New("gone");
    ASSERT_FALSE(a->Reconcile());
    EXPECT_EQ(f.new_relays, 1);
    EXPECT_EQ(f.dp->reconciles[1],
              (std::vector<dataplane::PeerConfig>{{"KEYB=", "100.80.0.2", "127.0.0.1:42", "", {}, {}}}));
    a->Close();
    EXPECT_TRUE(f.relay->closed);
  }
  {
    Fixture f;
    // The hook replaces the relay factory before make(), so that the fetch succeeds and the start
    // is what fails.
    f.deps = [](Deps& d) {
      d.NewRelay = [](std::shared_ptr<Control>, const std::string&, const std::string&, const model::RelayInfo&,
                      int) -> base::Result<std::shared_ptr<Relay>> {
        return base::Error::New("relay protocol \"tcp-v9\" is not supported");
      };
    };
    auto a = f.make("relay");
    EXPECT_EQ(a->Reconcile().message(), "start relay: relay protocol \"tcp-v9\" is not supported");
    EXPECT_EQ(a->Reconcile().message(), "start relay: relay protocol \"tcp-v9\" is not supported");
    EXPECT_EQ(f.control->relay_calls, 2) << "no relay held after a failed start: the next pass fetches again";
    // The relay is started before the peers are applied: a failed start leaves the dataplane's
    // peers untouched.
    EXPECT_TRUE(f.dp->reconciles.empty());
  }
  {
    // Without a relay collaborator the kernel relay client serves: each peer
    // gets a loopback proxy as its endpoint.
    Fixture f;
    f.control->peers = {peer("bb", "100.80.0.2", "KEYB=", "10.0.0.2:1")};
    auto a = f.make("relay");
    ASSERT_FALSE(a->Reconcile());
    ASSERT_EQ(f.dp->reconciles.size(), 1u);
    ASSERT_EQ(f.dp->reconciles[0].size(), 1u);
    // rfind with position 0 is a prefix test. The port is left open because the test does not
    // choose it.
    EXPECT_EQ(f.dp->reconciles[0][0].Endpoint.rfind("127.0.0.1:", 0), 0u) << f.dp->reconciles[0][0].Endpoint;
    a->Close();
  }
}

// A relay session belongs to the node ID and token it registered with. A pass that finds either
// one changed must close the session and make another; a pass that finds both equal must keep it.
TEST(AgentPassTest, RelaySessionFollowsTheNodeIdentity) {
  Fixture f;
  f.control->peers = {peer("bb", "100.80.0.2", "KEYB=", "")};
  // Every factory call is recorded together with its relay, so the test can still look at a
  // session after the agent has replaced it.
  std::vector<std::pair<std::string, std::string>> made;
  std::vector<std::shared_ptr<FakeRelay>> relays;
  f.deps = [&](Deps& d) {
    d.NewRelay = [&](std::shared_ptr<Control>, const std::string& node_id, const std::string& token,
                     const model::RelayInfo&, int) -> base::Result<std::shared_ptr<Relay>> {
      made.emplace_back(node_id, token);
      relays.push_back(std::make_shared<FakeRelay>());
      return std::static_pointer_cast<Relay>(relays.back());
    };
  };
  auto a = f.make("relay");
  ASSERT_FALSE(a->Reconcile());
  ASSERT_FALSE(a->Reconcile());
  ASSERT_EQ(made.size(), 1u) << "the same identity keeps its session";
  node::LocalState st = *f.state;
  struct Step {
    const char* what;
    std::string node_id, token;
  } steps[] = {
      {"a new token", st.NodeID, "token-after-reauth"},
      {"a new node ID", "node-new", "token-after-reauth"},
  };
  // The steps build on each other. The first changes the token alone; the second keeps that token
  // and changes the node ID alone, so each half of the identity is shown to matter by itself.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    st.NodeID = step.node_id;
    st.NodeAuthToken = step.token;
    f.setState(st);
    ASSERT_FALSE(a->Reconcile());
    // The second last relay is the one this step replaced, and the last is its successor: the old
    // session must be closed and the new one left open.
    EXPECT_TRUE(relays[relays.size() - 2]->closed);
    EXPECT_FALSE(relays.back()->closed);
    EXPECT_EQ(made.back(), std::make_pair(step.node_id, step.token));
  }
  // One session for the first identity and one for each of the two changes.
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(f.lines->count("relay: node identity changed; restarting the relay session as node-new"), 1);
  a->Close();
  EXPECT_TRUE(relays.back()->closed);
}

TEST(AgentPassTest, ControlClientOffersIdleCloseToTheRelaySession) {
  // The control value goes to the relay clients as their ticket source; the
  // session drops idle control connections after a NAT mapping change.
  std::shared_ptr<Control> c = NewClientControl("http://127.0.0.1:9");
  std::shared_ptr<relay::TicketIssuer> issuer = c;
  // This is a cast across interfaces: it starts from TicketIssuer and succeeds when the object
  // behind it also implements IdleCloser. The static types do not promise that, so a control
  // client that lost the base class would still compile.
  auto* closer = dynamic_cast<relay::IdleCloser*>(issuer.get());
  ASSERT_NE(closer, nullptr);
  closer->CloseIdleConnections();
  // And the reset for after a change of this device's address or mapping.
  auto* resetter = dynamic_cast<relay::ConnectionResetter*>(issuer.get());
  ASSERT_NE(resetter, nullptr);
  resetter->ResetConnections();
}

// Three passes give two dataplane calls: the first applies the peer, the second applies an empty
// list, and the third finds the agent idle and makes no call.
TEST(AgentPassTest, NoNetworkPassRemovesPeersOnceAndWaits) {
  Fixture f;
  f.control->peers = {peer("b", "100.80.0.2", "KEYB=", "")};
  auto a = f.make();
  ASSERT_FALSE(a->Reconcile());
  f.setState(registered({}));
  ASSERT_FALSE(a->Reconcile());
  ASSERT_FALSE(a->Reconcile());
  ASSERT_EQ(f.dp->reconciles.size(), 2u);
  EXPECT_TRUE(f.dp->reconciles[1].empty());
  EXPECT_EQ(f.lines->count("in no network: peers removed; waiting for a join (cwent join)"), 1);
  // A join ends the idle state.
  f.setState(registered());
  ASSERT_FALSE(a->Reconcile());
  EXPECT_EQ(f.dp->reconciles.size(), 3u);
}

// Leaving the last network: the peers, the watched peers, the names, the
// path state with its awaited peers, the relay session and the adapters all
// go, once; a join brings each back.
TEST(AgentPassTest, NoNetworkPassWithdrawsEverythingOnceAndAJoinRestoresIt) {
  // Relay mode covers the session, the names and the interface. Auto mode adds the state kept per
  // peer: the awaited mark, the watched targets and the saved path file.
  for (std::string mode : {"relay", "auto"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    Fixture f;
    // This engine can also take its interface down, which is why the log line expected below ends
    // in "and the interface", unlike the plain fake's in the test above.
    auto engine = std::make_shared<FakeDownEngine>();
    f.dp = engine;
    auto names = std::make_shared<FakeNames>();
    f.deps = [names](Deps& d) { d.Names = names; };
    f.config = [&dir](Config& c) { c.StateDir = dir.path; };
    f.full()->memberships = {membership("net1", "100.80.0.1", "100.80.0.0/24")};
    f.control->peers = {peer("b", "100.80.0.2", "KEYB=", "192.0.2.10:51820")};
    auto a = f.make(mode, {}, true);
    const std::string awaited = "path peer=b-name: not in the WireGuard device yet; measuring Direct after this "
                                "reconcile adds it";
    ASSERT_FALSE(a->Reconcile());
    EXPECT_EQ(f.new_relays, 1);
    ASSERT_FALSE(names->updates.empty());
    EXPECT_FALSE(names->updates.back().empty());
    if (mode == "auto") {
      EXPECT_EQ(f.lines->count(awaited), 1);
      // The target is planted by hand, so that the empty list after the leave proves the clearing
      // and not merely that nothing was ever watched.
      a->setLive({{"b", "b-name", "KEYB=", "192.0.2.1:1"}});
    }

    f.setState(registered({}));
    // Two passes run in no network, yet the counts below expect one interface removal, one relay
    // close and one log line: the second pass must not repeat the withdrawal.
    for (int pass = 0; pass < 2; ++pass) ASSERT_FALSE(a->Reconcile()) << pass;
    EXPECT_TRUE(f.dp->reconciles.back().empty());
    EXPECT_TRUE(a->liveTargets().empty());
    EXPECT_TRUE(names->updates.back().empty()) << "the names of the left network are withdrawn";
    EXPECT_EQ(engine->downs, 1);
    EXPECT_EQ(f.relay->closes, 1) << "a device in no network keeps no relay session";
    EXPECT_EQ(f.lines->count("in no network: peers removed and the interface; waiting for a join (cwent join)"), 1);
    if (mode == "auto") {
      EXPECT_EQ(f.lines->count("path peer=b-name: left the peer list; its path state is forgotten"), 1);
      // The state is read back from the directory, so the forgetting has to reach the disk and not
      // just the agent's memory.
      EXPECT_TRUE(pathengine::Load(dir.path)->empty());
    }
    // These are the counts before one more idle pass. That pass must add no relay fetch and no
    // probe.
    const int relay_fetches = f.control->relay_calls;
    const size_t probes = f.relay->probed.size();

    // Nothing of the relay is used while the device is in no network.
    ASSERT_FALSE(a->Reconcile());
    EXPECT_EQ(f.control->relay_calls, relay_fetches);
    EXPECT_EQ(f.relay->probed.size(), probes);

    f.setState(registered());
    ASSERT_FALSE(a->Reconcile());
    EXPECT_EQ(f.new_relays, 2) << "a join attaches a new relay session";
    EXPECT_EQ(f.control->relay_calls, relay_fetches + 1);
    EXPECT_FALSE(names->updates.back().empty());
    // The awaited peer was forgotten with the path state, so the device waits
    // for it again instead of measuring a peer it does not have.
    if (mode == "auto") {
      EXPECT_EQ(f.lines->count(awaited), 2);
    }
    a->Close();
    // One close came from the leave and one from Close, which ends the session the join created.
    EXPECT_EQ(f.relay->closes, 2);
  }
}

// The withdrawal has two steps, the peers and then the interface. Each row fails one of them and
// expects a prefix that names it.
TEST(AgentPassTest, NoNetworkPassErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeDownEngine&)> setup;
    std::string want;
  } cases[] = {
      {"peers", [](FakeDownEngine& e) { e.reconcile_err = base::Error::New("busy"); },
       "remove the peers of the left network: busy"},
      {"interface", [](FakeDownEngine& e) { e.down_err = base::Error::New("adapter in use"); },
       "remove the interface of the left network: adapter in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fixture f;
    auto engine = std::make_shared<FakeDownEngine>();
    f.dp = engine;
    f.config = [&dir](Config& cfg) { cfg.StateDir = dir.path; };
    auto a = f.make();
    // A successful pass in a network comes first. Without it there would be nothing to withdraw,
    // and the injected errors would not be reached.
    ASSERT_FALSE(a->Reconcile());
    f.setState(registered({}));
    c.setup(*engine);
    EXPECT_EQ(a->Reconcile().message(), c.want);
    // The notice stands for a finished withdrawal, so it must not appear while either step has
    // failed.
    EXPECT_EQ(f.lines->count("in no network"), 0);
    // Not idle after a failure: the next pass tries again.
    engine->reconcile_err = engine->down_err = {};
    ASSERT_FALSE(a->Reconcile());
    EXPECT_EQ(f.lines->count("in no network: peers removed and the interface; waiting for a join (cwent join)"), 1);
  }
}

// An agent that has not yet configured an interface has no peers to remove. Even the empty peer
// list, which a device leaving a network does get, is not sent.
TEST(AgentPassTest, NoNetworkBeforeAnyConfigureTouchesNothing) {
  Fixture f;
  f.setState(registered({}));
  auto a = f.make();
  ASSERT_FALSE(a->Reconcile());
  EXPECT_TRUE(f.dp->reconciles.empty());
}

TEST(AgentHealthTest, RecordsPasses) {
  Fixture f;
  auto a = f.make();
  auto h = a->Health();
  EXPECT_EQ(h.Count, 0u);
  EXPECT_TRUE(h.LastAt.IsZero());
  EXPECT_TRUE(h.LastOKAt.IsZero());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled before Run starts, yet the first pass runs to its end and is counted.
  // The cancellation shows when the loop after it is entered.
  EXPECT_TRUE(a->Run(ctx, base::Duration::Seconds(10)).Is(base::kErrCanceled));
  h = a->Health();
  EXPECT_EQ(h.Count, 1u);
  EXPECT_FALSE(h.LastOKAt.IsZero());
  base::Time ok_at = h.LastOKAt;

  f.control->peers_err = base::Error::New("boom");
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  // This context is still live: a failing first pass makes Run return that pass's error at once
  // instead of looping.
  EXPECT_EQ(a->Run(ctx2, base::Duration::Seconds(10)).message(), "fetch peers: boom");
  cancel2();
  h = a->Health();
  EXPECT_EQ(h.Count, 2u);
  // A failed pass raises Count and sets LastError but leaves LastOKAt at the earlier success, so
  // the age of the last good pass stays readable.
  EXPECT_EQ(h.LastOKAt, ok_at);
  EXPECT_EQ(h.LastError, "fetch peers: boom");
}

TEST(AgentLoopTest, FailedFirstPassStartsNoWatch) {
  Fixture f;
  f.control->peers_err = base::Error::New("boom");
  LoopTiming t;
  // At a 10 ms supervisor period the 50 ms sleep below leaves room for about five rounds, enough
  // for a wrongly started watch to show.
  t.supervisor_every = base::Duration::Milliseconds(10);
  auto a = f.make("direct", t);
  EXPECT_EQ(a->Run(base::Context::Background(), base::Duration::Seconds(10)).message(), "fetch peers: boom");
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(f.control->watches.load(), 0);
}

// An error caused by kErrPeerSkipped concerns one peer, so Run goes on into its loop. Another
// error of the first pass ends Run and is returned as it is.
TEST(AgentLoopTest, FirstPassGoesOnPastSkippedPeersButNotPastOwnFailures) {
  struct Case {
    const char* name;
    base::Error err;
    bool runs_on;
  };
  base::Error own = base::Error::New("wg: boom");
  // The second row hides the cause one level deeper, so the test for a skipped peer has to follow
  // the chain of causes and not just look at the outermost error.
  const Case cases[] = {
      {"a skipped peer", base::Error::WithCause("configure peer 100.80.0.9: bad endpoint", dataplane::kErrPeerSkipped),
       true},
      {"a skipped peer, wrapped", base::Wrap("reconcile", base::Error::WithCause("x", dataplane::kErrPeerSkipped)), true},
      {"this device's own failure", own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dp->reconcile_err = c.err;
    auto a = f.make();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.runs_on) cancel();  // the loop is entered and ends at once
    base::Error got = a->Run(ctx, base::Duration::Seconds(10));
    if (c.runs_on) {
      EXPECT_TRUE(got.Is(base::kErrCanceled)) << got.message();
    } else {
      EXPECT_EQ(got, own);
    }
    // The error is recorded in the health in both cases, even when the loop carries on past it.
    EXPECT_EQ(a->Health().LastError, c.err.message());
  }
}

// Runs the loop on a thread; stop() cancels and joins it.
struct Loop {
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread t;
  base::Error result;
  // The thread starts in the constructor's body because result is declared after t and must be
  // constructed before the thread can write it. The thread holds this, so the object has to stay
  // where it is.
  Loop(AgentImpl* a, base::Duration interval) {
    t = std::thread([this, a, interval] { result = a->Run(ctx.first, interval); });
  }
  // Call it once, before the object goes out of scope: destroying a thread that is still joinable
  // ends the process. The join also makes reading result safe without a lock.
  base::Error stop() {
    ctx.second();
    t.join();
    return result;
  }
};

// Polls every 2 ms and returns silently at the limit, so callers have to assert the result
// themselves. The condition runs on the test's thread while the agent works on others, so what it
// reads must be atomic or locked.
void waitFor(const std::function<bool()>& cond, milliseconds limit = milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
}

TEST(AgentLoopTest, WakesCoalesceAndKeepTheSpacing) {
  Fixture f;
  LoopTiming t;
  t.wake_spacing = base::Duration::Milliseconds(300);
  std::atomic<bool> slow{false};
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::mutex mu;
  auto a = f.make("direct", t);
  // The hook runs on the loop's thread, hence the mutex around starts. The sleep is outside the
  // lock so that a slow pass does not block the test's own reads.
  f.dp->on_reconcile = [&] {
    {
      std::lock_guard lk(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    if (slow) std::this_thread::sleep_for(milliseconds(100));
  };
  // A 60 s interval keeps the periodic tick out of the test: every pass after the first comes from
  // a Wake.
  Loop loop(a.get(), base::Duration::Seconds(60));
  waitFor([&] { return f.dp->passes() == 1; });
  // A wake shortly after a pass started runs the next one at the spacing.
  std::this_thread::sleep_for(milliseconds(50));
  a->Wake(false);
  waitFor([&] { return f.dp->passes() == 2; });
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(starts.size(), 2u);
    // The wake arrives about 50 ms after the first pass, so the second should start near 300 ms.
    // The lower bound allows 10 ms of measuring error; the upper one rules out a second full
    // spacing.
    auto gap = std::chrono::duration_cast<milliseconds>(starts[1] - starts[0]).count();
    EXPECT_GE(gap, 290);
    EXPECT_LT(gap, 600);
  }
  // Two wakes while a pass runs cause exactly one more pass.
  slow = true;
  // Waiting 350 ms lets the 300 ms spacing run out, so the next wake starts its pass at once.
  std::this_thread::sleep_for(milliseconds(350));
  a->Wake(false);
  waitFor([&] { return f.dp->passes() == 3; });
  a->Wake(false);
  a->Wake(false);
  // This is three spacings long. Had the two wakes been queued separately, a fifth pass would have
  // appeared by now.
  std::this_thread::sleep_for(milliseconds(900));
  EXPECT_EQ(f.dp->passes(), 4u);
  EXPECT_TRUE(loop.stop().Is(base::kErrCanceled));
}

TEST(AgentLoopTest, FollowUpsDouble) {
  Fixture f;
  LoopTiming t;
  t.follow_up_first = base::Duration::Milliseconds(20);
  auto a = f.make("direct", t);
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::mutex mu;
  // Each pass takes one off: the first five ask for a follow-up and the sixth does not, which
  // gives six starts and five gaps.
  std::atomic<int> want_soon{5};
  AgentImpl* raw = a.get();
  f.dp->on_reconcile = [&] {
    std::lock_guard lk(mu);
    starts.push_back(std::chrono::steady_clock::now());
    // The follow-up flag is a plain bool, so it must be set from the loop's thread. Calling
    // setSoon inside the dataplane hook does that.
    if (want_soon-- > 0) raw->setSoon();
  };
  // Follow-ups after 20, 40, 80, 160 and 320 ms, all before the first tick.
  Loop loop(a.get(), base::Duration::Milliseconds(1500));
  waitFor([&] { return f.dp->passes() >= 6; }, milliseconds(3000));
  // A pass that asks for nothing stops the timer: the next pass is the tick.
  std::this_thread::sleep_for(milliseconds(300));
  loop.stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(starts.size(), 6u);
  std::vector<int> want = {20, 40, 80, 160, 320};
  for (size_t i = 0; i < want.size(); ++i) {
    auto gap = std::chrono::duration_cast<milliseconds>(starts[i + 1] - starts[i]).count();
    EXPECT_GE(gap, want[i] - 2) << "follow-up " << i;
    // Loose above: a loaded machine wakes late, but never as late as the tick.
    EXPECT_LE(gap, want[i] + 100) << "follow-up " << i;
  }
}

// Every pass asks for another, so the delay would double without end. The third delay would be 160
// ms and is cut to the 100 ms interval.
TEST(AgentLoopTest, FollowUpsNeverWaitLongerThanTheInterval) {
  Fixture f;
  LoopTiming t;
  t.follow_up_first = base::Duration::Milliseconds(40);
  auto a = f.make("direct", t);
  AgentImpl* raw = a.get();
  f.dp->on_reconcile = [raw] { raw->setSoon(); };
  Loop loop(a.get(), base::Duration::Milliseconds(100));
  std::this_thread::sleep_for(milliseconds(1000));
  loop.stop();
  // 40 + 80 ms, then every 100 ms at most: at least 10 passes in a second.
  EXPECT_GE(f.dp->passes(), 10u);
}

TEST(AgentLoopTest, TickerRunsPeriodicPasses) {
  Fixture f;
  auto a = f.make();
  auto start = std::chrono::steady_clock::now();
  Loop loop(a.get(), base::Duration::Milliseconds(100));
  std::this_thread::sleep_for(milliseconds(550));
  EXPECT_TRUE(loop.stop().Is(base::kErrCanceled));
  // A busy machine may oversleep: the bound follows the time that passed.
  auto ticks = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count() / 100;
  EXPECT_GE(f.dp->passes(), 5u);
  EXPECT_LE(f.dp->passes(), static_cast<size_t>(ticks) + 2);
}

TEST(AgentWatchTest, FirstAnswerWakesThenOnlyChanges) {
  Fixture f;
  f.control->watch_answers = {uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{7}};
  // Answers apart in time, so their wakes cannot coalesce.
  f.control->watch_delay = milliseconds(60);
  LoopTiming t;
  t.wake_spacing = base::Duration::Milliseconds(1);
  auto a = f.make("direct", t);
  Loop loop(a.get(), base::Duration::Seconds(60));
  // The fifth watch call starts after the fourth answer has been taken, so by then all four
  // versions are handled. The sleep that follows lets the last wake's pass finish.
  waitFor([&] { return f.control->watches.load() >= 5; });
  std::this_thread::sleep_for(milliseconds(150));
  loop.stop();
  // The first pass, one wake for the first answer (version 0), one for 7.
  EXPECT_EQ(f.dp->passes(), 3u);
}

// A control that is down for a while and comes back with its versions kept,
// on a fake clock: its first answered watch comes within the back-off cap of
// its return (plus the 1 s the last failed attempt may be late), and wakes
// the loop.
TEST(AgentWatchTest, AControlThatComesBackIsWatchedWithinTheBackOffCap) {
  for (double down_s : {0.5, 18.5, 31.5, 100.0}) {
    SCOPED_TRACE(down_s);
    Fixture f;
    std::mutex mu;
    // Time moves just when the agent's watch sleeps through watch_sleep or when a poll is held, so
    // an outage of 100 s costs no real waiting.
    base::Duration now;  // the fake clock, from the moment the control went down
    const base::Duration back = base::Duration::Milliseconds(static_cast<int64_t>(down_s * 1000));
    std::optional<base::Duration> answered;
    constexpr uint64_t kVersion = 5;
    int calls = 0;
    // Runs on the agent's watch thread and answers by call number and fake time. The mutex guards
    // the clock and answered, which the test's thread also reads.
    f.control->watch_fn = [&](const base::Context& ctx, uint64_t since) -> base::Result<uint64_t> {
      std::unique_lock lk(mu);
      if (++calls == 1) return kVersion;  // before the outage
      if (calls == 2) {  // the long poll in flight when it went down, once that answer's pass ran
        // The lock is released while waiting, since the test's own polling takes it. Waiting for
        // the second pass keeps the wake of the first answer from merging with the wake of the
        // return.
        lk.unlock();
        waitFor([&] { return f.dp->passes() >= 2; });
        return base::Error::New("Get \"http://control/v1/...\": Empty reply from server");
      }
      if (now < back) return base::Error::New("Get \"http://control/v1/...\": Couldn't connect to server");
      if (answered) {  // later polls wait for a change that does not come
        // A poll that blocks with the lock held would also block the test's polling. The poll ends
        // when loop.stop() cancels the context.
        lk.unlock();
        ctx.Wait();
        return ctx.Err();
      }
      // A real control holds a poll that names its current version. If the agent still asked with
      // version 5 after the outage, the answer would come 25 s later, and any back-off overshoot
      // above 6 s would break the 31 s limit below.
      if (since == kVersion) now += base::Duration::Seconds(25);  // held for the whole wait: nothing changed
      answered = now;
      return kVersion;
    };
    LoopTiming t;
    t.wake_spacing = base::Duration::Milliseconds(1);
    // Advances the fake clock by the whole wait and returns at once. Reporting ctx.Done() keeps
    // the contract of watch_sleep, so the watch thread still ends when the loop stops.
    t.watch_sleep = [&](const base::Context& ctx, base::Duration d) {
      std::lock_guard lk(mu);
      now += d;
      return ctx.Done();
    };
    auto a = f.make("direct", t);
    Loop loop(a.get(), base::Duration::Seconds(600));
    waitFor([&] {
      std::lock_guard lk(mu);
      return answered.has_value() && f.dp->passes() >= 3;
    });
    loop.stop();
    std::lock_guard lk(mu);
    ASSERT_TRUE(answered.has_value());
    // 31 s is the 30 s back-off cap plus the 1 s allowed for the last failed attempt. For a 31.5 s
    // outage the answer may thus come no later than 62.5 s on the fake clock.
    EXPECT_LE((*answered - back).SecondsF(), 31.0) << "answered " << (*answered - back).String() << " after its return";
    EXPECT_EQ(f.dp->passes(), 3u);  // the first pass, the wake of the first answer and that of the return
  }
}

// The status travels as a typed payload, not as text. One such answer ends watching for good: 300
// ms at a 20 ms supervisor period would otherwise leave about fifteen chances to start it again.
TEST(AgentWatchTest, StatusError404StopsAllWatching) {
  Fixture f;
  f.control->watch_answers = {base::Error::WithPayload(node::StatusError{404, "404 Not Found", ""},
                                                       "control returned 404 Not Found: ")};
  LoopTiming t;
  t.supervisor_every = base::Duration::Milliseconds(20);
  auto a = f.make("direct", t);
  Loop loop(a.get(), base::Duration::Seconds(60));
  std::this_thread::sleep_for(milliseconds(300));
  loop.stop();
  EXPECT_EQ(f.control->watches.load(), 1);
  EXPECT_EQ(f.lines->count("control has no watch API (v0.6 control); syncing every interval only"), 1);
}

TEST(AgentWatchTest, OtherErrorsBackOffAndRetry) {
  Fixture f;
  // A text that merely mentions 404 is an ordinary error.
  f.control->watch_answers = {base::Error::New("dial tcp 10.0.0.404: no route"), uint64_t{3}};
  LoopTiming t;
  t.wake_spacing = base::Duration::Milliseconds(1);
  auto a = f.make("direct", t);
  Loop loop(a.get(), base::Duration::Seconds(60));
  waitFor([&] { return f.dp->passes() >= 2; }, milliseconds(3000));
  loop.stop();
  EXPECT_GE(f.control->watches.load(), 2);
  EXPECT_EQ(f.lines->count("control has no watch API"), 0);
  // The failed watch wakes nothing. The two passes are the first one and the one that version 3
  // causes after the retry.
  EXPECT_EQ(f.dp->passes(), 2u);
}

// No Wake is called here: the supervisor has to notice the changed node state by itself, at its 20
// ms period.
TEST(AgentWatchTest, SupervisorFollowsNodeJSON) {
  Fixture f;
  LoopTiming t;
  t.supervisor_every = base::Duration::Milliseconds(20);
  auto a = f.make("direct", t);
  Loop loop(a.get(), base::Duration::Seconds(60));
  waitFor([&] { return f.control->watches.load() >= 1; });
  EXPECT_EQ(f.control->watches.load(), 1);
  // A network leaves: its watch is cancelled; one arrives: it is watched.
  f.setState(registered({{"net2", "100.81.0.1"}}));
  // The new state holds net2 in place of net1, so a second watch call means that net2 is being
  // watched.
  waitFor([&] { return f.control->watches.load() >= 2; });
  EXPECT_EQ(f.control->watches.load(), 2);
  loop.stop();
}

struct FakeLiveDataplane : FakeDataplane, dataplane::LivenessProber {
  // Atomic because the test's thread flips it while the liveness thread is probing.
  std::atomic<bool> alive{false};
  dataplane::AliveResult ProbeAlive(const std::string&, const std::string&, base::Duration) override {
    return {alive.load(), true};
  }
};

// A silent peer is reported at 2, 4, 8 and 16 missed pings and not at each one, so a long outage
// adds few lines. At 10 ms per probe the fourth alarm comes after roughly 160 ms.
TEST(AgentLivenessTest, AlarmsAtPowersOfTwo) {
  Fixture f;
  auto live = std::make_shared<FakeLiveDataplane>();
  f.dp = live;
  LoopTiming t;
  t.liveness_every = base::Duration::Milliseconds(10);
  auto a = f.make("direct", t);
  a->setLive({{"peer-b", "b", "KEYB=", "10.0.0.2:51821"}});
  Loop loop(a.get(), base::Duration::Seconds(60));
  waitFor([&] { return f.lines->count("liveness:") >= 4; });
  live->alive = true;
  std::this_thread::sleep_for(milliseconds(50));
  loop.stop();
  auto lines = f.lines->get();
  std::vector<std::string> alarms;
  for (const auto& l : lines) {
    if (l.rfind("liveness:", 0) == 0) alarms.push_back(l);
  }
  // More than four is allowed, since a fifth alarm at 32 misses may slip in before the peer starts
  // to answer.
  ASSERT_GE(alarms.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // Shifting 2 left by i gives 2, 4, 8 and 16 for i from 0 to 3.
    int n = 2 << i;
    EXPECT_EQ(alarms[i], base::Sprintf("liveness: peer=b endpoint=10.0.0.2:51821 missed %d disco pings; checking "
                                       "the path now",
                                       n));
  }
  // The pass an alarm wakes checks the network first (this device may have
  // moved); without a net check here the request stays pending.
  EXPECT_TRUE(a->takeForceNetcheck());
}

struct FakeBatchLiveDataplane : FakeDataplane, dataplane::LivenessProber {
  // Counts the calls for a single peer. It must stay at zero, because this fake offers the batch
  // call as well.
  std::atomic<int> single{0};
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;  // the endpoints of each call
  dataplane::AliveResult ProbeAlive(const std::string&, const std::string&, base::Duration) override {
    ++single;
    return {};
  }
  std::vector<dataplane::AliveResult> ProbeAliveAll(const std::vector<dataplane::AliveTarget>& targets,
                                                    base::Duration) override {
    // Called on the agent's thread while batches is read by the test, so both sides take mu.
    std::lock_guard lk(mu);
    std::vector<std::string> eps;
    std::vector<dataplane::AliveResult> out;
    // One result is added per target in the targets' order, because the results carry no peer name
    // and can be matched by position alone.
    for (const auto& t : targets) {
      eps.push_back(t.endpoint);
      // The peer at .3 answers; the one at .2 never does.
      out.push_back({t.endpoint == "10.0.0.3:51821", true});
    }
    batches.push_back(eps);
    return out;
  }
};

// A tick's probes go to the dataplane in one call, from the loop's own
// thread, and each answer counts for its own peer.
TEST(AgentLivenessTest, OneCallPerTickForEveryPeer) {
  Fixture f;
  auto live = std::make_shared<FakeBatchLiveDataplane>();
  f.dp = live;
  LoopTiming t;
  t.liveness_every = base::Duration::Milliseconds(10);
  auto a = f.make("direct", t);
  a->setLive({{"peer-b", "b", "KEYB=", "10.0.0.2:51821"}, {"peer-c", "c", "KEYC=", "10.0.0.3:51821"}});
  Loop loop(a.get(), base::Duration::Seconds(60));
  // Two alarms mean that the silent peer has missed four pings, so several ticks have passed with
  // the other peer answering.
  waitFor([&] { return f.lines->count("liveness:") >= 2; });
  loop.stop();
  EXPECT_EQ(live->single.load(), 0);
  std::lock_guard lk(live->mu);
  ASSERT_FALSE(live->batches.empty());
  for (const auto& b : live->batches) {
    // Each tick passes both peers, in the order given to setLive, including the one that keeps
    // missing.
    EXPECT_EQ(b, (std::vector<std::string>{"10.0.0.2:51821", "10.0.0.3:51821"}));
  }
  for (const auto& l : f.lines->get()) {
    if (l.rfind("liveness:", 0) == 0) {
      // A misattributed answer would give an alarm naming peer c. The blank after b makes the
      // match cover the whole name.
      EXPECT_NE(l.find("peer=b "), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace cwent::agent
