/*
 * Runs whole merged passes against fake collaborators and checks what reaches the engine, the
 * control, the names sync and the log. A shared fixture wires the fakes to an agent registered in
 * networks a and b; each test adjusts the fakes, calls Reconcile and reads back what they
 * recorded. The last test calls mergePeers directly, without an agent.
 */
#include <gtest/gtest.h>

#include "agent/agent_impl.h"
#include "agent/fakes_test.h"

namespace cwent::agent {
namespace {

using namespace fakes;

// Members are initialised in declaration order, so f must stay ahead of control, which is built
// from it.
struct MultiFixture {
  Fixture f;
  std::shared_ptr<FullControl> control = f.full();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::vector<netcheck::Options> runs;
  std::shared_ptr<FakeNames> names = std::make_shared<FakeNames>();
  std::unique_ptr<AgentImpl> a;
  MultiFixture() {
    f.dp = engine;
    f.setState(registered({{"b", "100.65.0.1"}, {"a", "100.64.0.1"}}));
    // Listed b before a so that the sort is exercised, and a's prefix has host bits set so that
    // masking is too.
    control->memberships = {membership("b", "100.65.0.1", "100.65.0.0/16"),
                            membership("a", "100.64.0.1", "100.64.0.7/16")};
    // The lambdas capture this, so the fixture must stay where it was built. The hook is set
    // before f.make() creates the agent.
    f.deps = [this](Deps& d) {
      d.Names = names;
      d.Netcheck = [this](const netcheck::Options& o) -> base::Result<netcheck::Report> {
        runs.push_back(o);
        // The netcheck fails each time, and passes still succeed: its outcome doesn't decide
        // theirs.
        return base::Error::New("no reflector");
      };
    };
    a = f.make();
  }
};

TEST(MultiPassTest, ConfiguresSortedNetworksAndMergesPeers) {
  MultiFixture m;
  auto shared_a = peer("p", "100.64.1.5", "KP=", "198.51.100.9:51820");
  auto shared_b = peer("p", "100.65.2.5", "KP=", "ignored");
  m.control->peers_by_net = {{"a", {shared_a, peer("q", "100.64.1.6", "KQ=", " roaming ")}},
                             {"b", {shared_b, peer("r", "100.65.1.7", "", ""), peer("p", "100.64.1.5", "KP=", "")}}};
  ASSERT_FALSE(m.a->Reconcile());
  ASSERT_EQ(m.engine->configured_nets.size(), 1u);
  EXPECT_EQ(m.engine->configured_nets[0],
            (std::vector<dataplane::NetworkAddress>{{"a", "100.64.0.1", "100.64.0.7/16"},
                                                    {"b", "100.65.0.1", "100.65.0.0/16"}}));
  ASSERT_EQ(m.runs.size(), 1u);
  EXPECT_EQ(m.runs[0].Exclude,
            (std::vector<base::IPv4Prefix>{P("100.64.0.1/32"), P("100.64.0.0/16"), P("100.65.0.0/16")}));
  ASSERT_EQ(m.engine->reconciles.size(), 1u);
  // The endpoint is that of p's record in a; the one from b is not used. The padded word roaming
  // turns into an empty endpoint.
  EXPECT_EQ(m.engine->reconciles[0],
            (std::vector<dataplane::PeerConfig>{{"KP=", "100.64.1.5", "198.51.100.9:51820", "", {"100.65.2.5"}, {}},
                                                {"KQ=", "100.64.1.6", "", "", {}, {}}}));
  EXPECT_EQ(m.f.lines->get().back(),
            "reconciled interface=cwt0 networks=a,b addresses=100.64.0.1,100.65.0.1 listen=51821 advertise=roaming "
            "path=direct wg=fp(UFVCS0VZ) peers=2");
  // The names sync reuses the pass's memberships and gets the adapter names.
  EXPECT_EQ(m.control->membership_calls, 1);
  ASSERT_EQ(m.names->updates.size(), 1u);
  ASSERT_EQ(m.names->updates[0].size(), 2u);
  // Index 1 is network a, its place in the control's answer (b, a) and not in the sorted list.
  EXPECT_EQ(m.names->updates[0][1].Interface, "cwt-a");
}

// Each case breaks one step of the pass and expects that step's own message, so the wrapping text
// is pinned as well.
TEST(MultiPassTest, Errors) {
  struct Case {
    std::string name;
    std::function<void(MultiFixture&)> setup;
    std::string want;
  } cases[] = {
      {"no cidr", [](MultiFixture& m) { m.control->memberships[1].cidr.clear(); },
       "the control gave no prefix for network a: one interface per network needs cwent-control 0.8"},
      {"no membership", [](MultiFixture& m) { m.control->memberships.clear(); },
       "the control lists this device in no network"},
      {"fetch", [](MultiFixture& m) { m.control->memberships_err = base::Error::New("timeout"); },
       "fetch memberships: timeout"},
      {"peers", [](MultiFixture& m) { m.control->peers_err = base::Error::New("boom"); }, "fetch peers of a: boom"},
      {"publish", [](MultiFixture& m) { m.control->publish_err = base::Error::New("500"); },
       "publish wireguard endpoint: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiFixture m;
    c.setup(m);
    EXPECT_EQ(m.a->Reconcile().message(), c.want);
  }
  // A control without the membership list.
  MultiFixture m;
  // Swapped in after the agent was made, which still takes effect because each pass asks for its
  // control anew.
  m.f.control = std::make_shared<FakeControl>();
  EXPECT_EQ(m.a->Reconcile().message(), "this control client can't list memberships");
}

TEST(MultiPassTest, NetworksTheEngineCouldNotSetUpSitThePassOut) {
  // Builds the partial failure: the payload carries the public key and the failed IDs, the text is
  // what Reconcile must return.
  auto failing = [](std::vector<std::string> ids) {
    return base::Error::WithPayload(dataplane::NetworksFailed{"UFVCS0VZ", std::move(ids)}, "create cwt-b: no tun");
  };
  struct Case {
    const char* name;
    base::Error err;
    size_t reconciles;  // passes handed to ReconcilePeers
  };
  const Case cases[] = {
      {"one of two failed", failing({"b"}), 1},
      {"every network failed", failing({"a", "b"}), 0},
      {"a failure of the device itself", base::Error::New("key: unreadable"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiFixture m;
    m.control->peers_by_net = {{"a", {peer("p", "100.64.1.5", "KP=", "")}},
                               {"b", {peer("q", "100.65.1.6", "KQ=", "")}}};
    m.engine->configure_nets_err = c.err;
    // The engine's error comes back unchanged in all three cases, even when network a was
    // reconciled.
    EXPECT_EQ(m.a->Reconcile().message(), c.err.message());
    ASSERT_EQ(m.engine->reconciles.size(), c.reconciles);
    if (c.reconciles == 0) continue;
    EXPECT_EQ(m.engine->reconciles[0], (std::vector<dataplane::PeerConfig>{{"KP=", "100.64.1.5", "", "", {}, {}}}));
    // The key comes from the error's payload, followed by a space and the empty advertised
    // endpoint.
    EXPECT_EQ(m.control->published.back(), "UFVCS0VZ ");
    ASSERT_EQ(m.names->updates.size(), 1u);
    ASSERT_EQ(m.names->updates[0].size(), 1u);
    EXPECT_EQ(m.names->updates[0][0].NetworkID, "a");
  }
}

// Network c is in the stored state but not in the control's memberships, so both of the first two
// passes meet it and only one may log it.
TEST(MultiPassTest, GoneNetworkIsLoggedOnceAndModeStaysUntilNoNetwork) {
  MultiFixture m;
  m.f.setState(registered({{"b", "100.65.0.1"}, {"a", "100.64.0.1"}, {"c", "100.66.0.1"}}));
  ASSERT_FALSE(m.a->Reconcile());
  ASSERT_FALSE(m.a->Reconcile());
  EXPECT_EQ(m.f.lines->count("network c: the control no longer lists this device in it; its interface is removed "
                             "(cwent leave c also cleans node.json)"),
            1);
  // Back to one network: still merged passes.
  m.f.setState(registered({{"a", "100.64.0.1"}}));
  m.control->memberships = {membership("a", "100.64.0.1", "100.64.0.0/16")};
  ASSERT_FALSE(m.a->Reconcile());
  // Three passes, three merged setups: the last one had a single network and still didn't take the
  // other configure path.
  EXPECT_EQ(m.engine->configured_nets.size(), 3u);
  EXPECT_TRUE(m.engine->configured.empty());
}

TEST(MultiPassTest, MergePeersKeepsFirstRecordAndOtherAddresses) {
  std::vector<dataplane::NetworkAddress> nets = {{"a", "", ""}, {"b", "", ""}, {"c", "", ""}};
  auto p1 = peer("p", "100.64.1.5", "K1", "");
  auto p2 = peer("p", "100.65.1.5", "K2", "");
  auto p3 = peer("p", "100.66.1.5", "K3", "");
  auto noid = peer("", "100.64.9.9", "K", "");
  // The map is written c, b, a to show that nets sets the order. K1 from a wins, b repeats p1
  // without effect, and the record with no node ID vanishes.
  auto merged = mergePeers(nets, {{"c", {p3}}, {"b", {p2, p1, noid}}, {"a", {p1}}});
  ASSERT_EQ(merged.peers.size(), 1u);
  EXPECT_EQ(merged.peers[0].wireguard_public_key, "K1");
  EXPECT_EQ(merged.extra["100.64.1.5"], (std::vector<std::string>{"100.65.1.5", "100.66.1.5"}));
}

}  // namespace
}  // namespace cwent::agent
