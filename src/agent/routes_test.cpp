/*
 * Checks which peer addresses and peer routes the agent accepts, and how it announces and applies
 * the device's own LAN routes. The agent runs against fakes for the control, the data plane, the
 * router, the resolver and the clock, so time moves when a test advances it. A test first fills in
 * the fixture's config, deps and data plane, then calls make(), then changes the fakes between
 * calls to show what is cached, retried or kept. The policy functions return the refusal reason as
 * text, and an empty string means accepted. Log lines are counted as well, because a repeated pass
 * must not repeat its messages.
 */
#include <gtest/gtest.h>

#include "agent/agent_impl.h"
#include "agent/fakes_test.h"

namespace cwent::agent {
namespace {

using namespace fakes;

peerCheck sampleCheck() {
  peerCheck chk;
  chk.nets = {{"net1", P("10.1.0.0/16")}};
  chk.netsOK = true;
  chk.lans = {P("192.168.1.0/24"), P("192.168.0.0/16")};
  chk.lansOK = true;
  chk.own = {*base::IPv4Addr::Parse("10.1.0.1")};
  return chk;
}

TEST(PeerCheckTest, BadAddressRulesInOrder) {
  peerCheck chk = sampleCheck();
  struct Case {
    std::string net, addr, want;
  } cases[] = {
      {"net1", "10.1.2.3", ""},
      {"net1", "127.0.0.1", "is not a unicast IPv4 address"},
      {"net1", "10.1.0.01", "is not a unicast IPv4 address"},
      {"net1", "", "is not a unicast IPv4 address"},
      // Own address before the prefix rule, also outside the prefix.
      {"net1", "10.1.0.1", "is this device's own address"},
      {"other", "10.1.0.1", "is this device's own address"},
      {"net1", "10.9.9.9", "is outside the network's prefix 10.1.0.0/16"},
      // The prefix rule before the LAN rule; the first LAN in order is named.
      {"net1", "192.168.1.5", "is outside the network's prefix 10.1.0.0/16"},
      {"other", "192.168.1.5", "is inside this device's LAN 192.168.1.0/24"},
      {"other", "192.168.7.5", "is inside this device's LAN 192.168.0.0/16"},
      {"other", "8.8.8.8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chk.badAddress(c.net, c.addr), c.want) << c.net << " " << c.addr;
}

TEST(PeerCheckTest, NewPeerCheckReadsNetworksAndLans) {
  Fixture f;
  auto control = f.full();
  control->memberships = {membership("net1", "100.80.0.1", "100.80.0.0/16")};
  f.lans = std::vector<base::IPv4Prefix>{P("100.80.0.1/32"), P("192.168.1.20/24"), base::IPv4Prefix()};
  auto a = f.make();
  auto st = registered();
  peerCheck chk = a->newPeerCheck(control, nullptr, st);
  EXPECT_TRUE(chk.netsOK);
  EXPECT_EQ(chk.nets.at("net1"), P("100.80.0.0/16"));
  // The own overlay address is no LAN; LANs are masked; an invalid prefix stays (and contains nothing).
  ASSERT_EQ(chk.lans.size(), 2u);
  EXPECT_EQ(chk.lans[0], P("192.168.1.0/24"));
  EXPECT_FALSE(chk.lans[1].IsValid());
  EXPECT_TRUE(chk.lansOK);

  // A membership without a prefix: not every network is known.
  control->memberships = {membership("net1", "100.80.0.1", "")};
  // Sixty seconds let the cached memberships expire. Without this step the next call would still
  // see the old list with its prefix, and netsOK would stay true.
  f.clock->Advance(base::Duration::Seconds(60));
  f.lans = base::Error::New("netlink: boom");
  chk = a->newPeerCheck(control, nullptr, st);
  EXPECT_FALSE(chk.netsOK);
  EXPECT_FALSE(chk.lansOK);
  // Called again with the LAN error unchanged, so that the count below proves the message is
  // logged once and not per call.
  a->newPeerCheck(control, nullptr, st);
  EXPECT_EQ(f.lines->count("routes: this device's LAN addresses are unknown (netlink: boom); no peer route is taken "
                           "until they are"),
            1);
}

// The boundary is exact: at 59 seconds the cached list is still used, at 60 the control is asked
// again.
TEST(PeerCheckTest, MembershipCacheLivesSixtySeconds) {
  Fixture f;
  auto control = f.full();
  control->memberships = {membership("net1", "100.80.0.1", "100.80.0.0/16")};
  auto a = f.make();
  auto st = registered();
  a->newPeerCheck(control, nullptr, st);
  EXPECT_EQ(control->membership_calls, 1);
  f.clock->Advance(base::Duration::Seconds(59));
  a->newPeerCheck(control, nullptr, st);
  EXPECT_EQ(control->membership_calls, 1);
  f.clock->Advance(base::Duration::Seconds(1));
  a->newPeerCheck(control, nullptr, st);
  EXPECT_EQ(control->membership_calls, 2);
  // A changed network list asks at once; a failure keeps the old list and logs once.
  auto two = registered({{"net1", "100.80.0.1"}, {"net2", "100.81.0.1"}});
  // No time passes from here on, so the two further calls come from the changed network list
  // alone. The failure is not cached either: both calls below ask the control, which takes the
  // count from 2 to 4.
  control->memberships_err = base::Error::New("timeout");
  peerCheck chk = a->newPeerCheck(control, nullptr, two);
  a->newPeerCheck(control, nullptr, two);
  EXPECT_EQ(control->membership_calls, 4);
  // Two networks are registered but one prefix is known: net1's, kept from the last good answer.
  EXPECT_EQ(chk.nets.size(), 1u);
  EXPECT_EQ(f.lines->count("peers: fetch memberships (for the network prefix): timeout"), 1);
}

// An agent for the route policy, with a resolver that knows a single host. Member order matters:
// control is initialized from f, so f must be declared before it, and a is destroyed before the f
// it was made from.
struct RouteFixture {
  Fixture f;
  std::shared_ptr<FullControl> control = f.full();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<AgentImpl> a;
  node::LocalState st = registered();
  explicit RouteFixture(std::string accept = "private") {
    f.dp = engine;
    // accept is captured by value, so the function stays valid after the constructor's parameter
    // is gone.
    f.config = [accept](Config& c) { c.AcceptRoutes = accept; };
    f.deps = [](Deps& d) {
      d.LookupIP = [](const std::string& h) -> base::Result<std::vector<std::string>> {
        if (h == "control.test") return std::vector<std::string>{"10.20.0.5"};
        // Other hosts fail to resolve. The policy tests use this to reach the case where the
        // control's address is unknown.
        return base::Errorf("lookup %s: no such host", h);
      };
    };
    a = f.make();
  }
};

TEST(RoutePolicyTest, BadRouteRulesInOrder) {
  struct Case {
    std::string mode, prefix, want;
  } cases[] = {
      {"none", "192.168.10.0/24", "routes are off (--accept-routes=none)"},
      {"none", "0.0.0.0/0", "routes are off (--accept-routes=none)"},
      {"private", "0.0.0.0/0", "it is wider than /8"},
      {"all", "8.0.0.0/7", "it is wider than /8"},
      {"private", "8.8.8.0/24", "it is not a private prefix (--accept-routes=all takes public ones)"},
      {"", "8.8.8.0/24", "it is not a private prefix (--accept-routes=all takes public ones)"},
      // Wider than a private block is not inside it.
      {"private", "172.0.0.0/8", "it is not a private prefix (--accept-routes=all takes public ones)"},
      {"all", "8.8.8.0/24", ""},
      {"private", "100.64.5.0/24", ""},
      {"private", "172.20.0.0/16", ""},
      {"private", "10.1.128.0/17", "it overlaps network net1 10.1.0.0/16"},
      {"private", "10.0.0.0/8", "it overlaps network net1 10.1.0.0/16"},
      {"private", "192.168.1.128/25", "it overlaps this device's LAN 192.168.1.0/24"},
      {"private", "192.168.9.0/24", "it overlaps this device's LAN 192.168.0.0/16"},
      {"private", "10.20.0.0/24", "it covers the control's or the relay's address 10.20.0.5"},
      {"private", "10.20.1.0/24", ""},
  };
  for (const auto& c : cases) {
    // A new agent per case, so that no cached lookup carries over from one row to the next.
    RouteFixture r;
    peerCheck chk = sampleCheck();
    EXPECT_EQ(r.a->badRoute(chk, c.mode, P(c.prefix), r.st), c.want) << c.mode << " " << c.prefix;
  }
  // The checks that lack their facts, in order.
  RouteFixture r;
  peerCheck chk = sampleCheck();
  chk.netsOK = false;
  chk.lansOK = false;
  EXPECT_EQ(r.a->badRoute(chk, "private", P("172.20.0.0/16"), r.st),
            "the control gave no prefix for one of this device's networks");
  chk.netsOK = true;
  EXPECT_EQ(r.a->badRoute(chk, "private", P("172.20.0.0/16"), r.st), "this device's LAN addresses are unknown");
  chk.lansOK = true;
  // The resolver fails for this host and there is no earlier answer to fall back on, so the route
  // is refused: the agent can't tell whether it would cover the control.
  r.st.ControlURL = "https://unknown.test:8443/x";
  EXPECT_EQ(r.a->badRoute(chk, "private", P("172.20.0.0/16"), r.st),
            "the control's or the relay's address is unknown");
}

TEST(RoutePolicyTest, LookupsAreCachedAndFailuresKeepOldAnswers) {
  Fixture f;
  int lookups = 0;
  bool fail = false;
  f.deps = [&](Deps& d) {
    d.LookupIP = [&](const std::string&) -> base::Result<std::vector<std::string>> {
      ++lookups;
      if (fail) return base::Error::New("lookup control.test: server misbehaving");
      return std::vector<std::string>{"10.20.0.5"};
    };
  };
  auto a = f.make();
  auto st = registered();
  // The peerCheck is built anew on each call, so what is remembered between calls lives in the
  // agent.
  auto check = [&](const std::string& prefix) {
    peerCheck chk = sampleCheck();
    return a->badRoute(chk, "private", P(prefix), st);
  };
  EXPECT_EQ(check("10.20.0.0/24"), "it covers the control's or the relay's address 10.20.0.5");
  f.clock->Advance(base::Duration::Seconds(59));
  check("10.20.0.0/24");
  // The call at 59 seconds was answered from the cache, so there was one lookup for two checks.
  EXPECT_EQ(lookups, 1);
  f.clock->Advance(base::Duration::Seconds(1));
  fail = true;
  // A failed lookup with an older answer uses it, and is logged once.
  EXPECT_EQ(check("10.20.0.0/24"), "it covers the control's or the relay's address 10.20.0.5");
  EXPECT_EQ(check("10.20.0.0/24"), "it covers the control's or the relay's address 10.20.0.5");
  // One good lookup plus two failed ones. A failure does not renew the cached answer's lifetime:
  // the second check asks again although no time has passed, and still gets the old address.
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(f.lines->count("routes: look up control.test: lookup control.test: server misbehaving"), 1);
}

// A route that covers a relay host is refused like one that covers the control. The resolver here
// knows control.test alone, so the numeric hosts must be recognised without an answer from it.
TEST(RoutePolicyTest, RelayHostsAreAvoided) {
  RouteFixture r;
  model::RelayInfo info;
  info.endpoint = "10.30.0.7:3478";
  // The usable reflector comes last, after an IPv6 one and one without a port, to show that
  // neither ends the scan of the list.
  info.reflectors = {"[::1]:3478", "bad-no-port", "10.31.0.9:3478"};
  r.a->rememberRelay(info);
  peerCheck chk = sampleCheck();
  EXPECT_EQ(r.a->badRoute(chk, "private", P("10.31.0.0/16"), r.st),
            "it covers the control's or the relay's address 10.31.0.9");
  EXPECT_EQ(r.a->badRoute(chk, "private", P("10.30.0.0/16"), r.st),
            "it covers the control's or the relay's address 10.30.0.7");
}

TEST(RoutePolicyTest, PeerRoutesMaskSkipAndTakeEachPrefixOnce) {
  RouteFixture r;
  auto b = peer("b", "10.1.0.2", "KB=", "");
  b.routes = {"172.22.50.7/24", "garbage", "8.8.8.0/24", "172.20.0.0/16"};
  auto c = peer("c", "10.1.0.3", "KC=", "");
  c.routes = {"172.22.50.0/24", "172.21.0.0/16"};
  std::map<std::string, std::vector<dataplane::Route>> out;
  peerCheck chk = sampleCheck();
  r.a->peerRoutes(chk, "net1", {b, c}, out, r.st);
  r.a->peerRoutes(chk, "net2", {c}, out, r.st);
  EXPECT_EQ(out["b"], (std::vector<dataplane::Route>{{"172.22.50.0/24", "net1"}, {"172.20.0.0/16", "net1"}}));
  EXPECT_EQ(out["c"], (std::vector<dataplane::Route>{{"172.21.0.0/16", "net1"}}));
  auto lines = r.f.lines;
  EXPECT_TRUE(lines->has("route 8.8.8.0/24 via b-name skipped: it is not a private prefix (--accept-routes=all "
                         "takes public ones)"));
  EXPECT_TRUE(lines->has("route 172.22.50.0/24 via c-name in net1 skipped: another network already routes it"));
  EXPECT_TRUE(lines->has("route 172.21.0.0/16 via c-name in net2 skipped: another network already routes it"));
  EXPECT_EQ(lines->count("route "), 4);
}

// A LAN route reaches the adapter of its network: routes of two networks
// that overlap would let the one's peers into the other.
TEST(RoutePolicyTest, RoutesOfTwoNetworksMayNotOverlap) {
  struct Case {
    const char* name;
    std::vector<std::string> first, second;  // routes offered in net1, then net2
    std::vector<dataplane::Route> b, c;      // taken through the peers b (net1) and c (net2)
    std::string line;                        // logged; empty: nothing
  };
  const Case cases[] = {
      {"a narrower route of the second network",
       {"172.16.0.0/12"},
       {"172.17.1.0/24", "10.9.0.0/16"},
       {{"172.16.0.0/12", "net1"}},
       {{"10.9.0.0/16", "net2"}},
       "route 172.17.1.0/24 via c-name in net2 skipped: it overlaps route 172.16.0.0/12 of network net1"},
      {"a wider route of the second network",
       {"172.17.1.0/24"},
       {"172.16.0.0/12", "172.31.0.0/16"},
       {{"172.17.1.0/24", "net1"}},
       {{"172.31.0.0/16", "net2"}},
       "route 172.16.0.0/12 via c-name in net2 skipped: it overlaps route 172.17.1.0/24 of network net1"},
      {"routes apart",
       {"172.17.1.0/24"},
       {"172.17.2.0/24"},
       {{"172.17.1.0/24", "net1"}},
       {{"172.17.2.0/24", "net2"}},
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RouteFixture r;
    auto b = peer("b", "10.1.0.2", "KB=", "");
    b.routes = k.first;
    auto c = peer("c", "10.2.0.3", "KC=", "");
    c.routes = k.second;
    peerCheck chk = sampleCheck();
    // sampleCheck knows net1 alone. This prefix is apart from the offered routes, so it causes no
    // refusal of its own.
    chk.nets["net2"] = P("10.2.0.0/16");
    std::map<std::string, std::vector<dataplane::Route>> out;
    r.a->peerRoutes(chk, "net1", {b}, out, r.st);
    // A copy from before net2 is handled, so the last call repeats the same decision as a later
    // pass would. Passing out itself would compare c's routes with those it has just taken.
    auto next_pass = out;
    r.a->peerRoutes(chk, "net2", {c}, out, r.st);
    r.a->peerRoutes(chk, "net2", {c}, next_pass, r.st);  // logs nothing new
    EXPECT_EQ(out["b"], k.b);
    EXPECT_EQ(out["c"], k.c);
    if (k.line.empty()) {
      // The search text is the common start of the refusal lines, so this rules out a refusal for
      // another reason too.
      EXPECT_EQ(r.f.lines->count("route "), 0);
    } else {
      EXPECT_EQ(r.f.lines->count(k.line), 1);
    }
  }
  // Routes of one network may overlap: its peers' allowed addresses tell them apart.
  RouteFixture r;
  auto b = peer("b", "10.1.0.2", "KB=", "");
  b.routes = {"172.16.0.0/12"};
  auto d = peer("d", "10.1.0.4", "KD=", "");
  d.routes = {"172.17.1.0/24"};
  peerCheck chk = sampleCheck();
  std::map<std::string, std::vector<dataplane::Route>> out;
  r.a->peerRoutes(chk, "net1", {b, d}, out, r.st);
  EXPECT_EQ(out["d"], (std::vector<dataplane::Route>{{"172.17.1.0/24", "net1"}}));
}

TEST(RoutePolicyTest, ValidateAndAdvertised) {
  // A false result means no error. Spaces around an entry, an empty entry and a network name with
  // nothing after "=" are all accepted.
  EXPECT_FALSE(validateRoutes({"10.0.0.0/24", " net1=192.168.5.0/24 ", "", "x="}));
  struct Case {
    std::string entry, want;
  } bad[] = {
      {"net1=10.0.0.0/4", "--advertise-routes: \"10.0.0.0/4\" is not an IPv4 LAN prefix (/8 or longer)"},
      {"10.0.0.0", "--advertise-routes: \"10.0.0.0\" is not an IPv4 LAN prefix (/8 or longer)"},
      {"a=b=10.0.0.0/8", "--advertise-routes: \"b=10.0.0.0/8\" is not an IPv4 LAN prefix (/8 or longer)"},
  };
  for (const auto& c : bad) EXPECT_EQ(validateRoutes({c.entry}).message(), c.want);
  // A bare entry applies to every network, a named one to its own. net10 is there to show that
  // names are compared whole: net1 must not pick it up. The repeated bare entry stays repeated,
  // and both copies come before the named route.
  std::vector<std::string> entries = {"10.0.0.0/24", "net1=192.168.5.0/24", "net10=172.16.0.0/24", "10.0.0.0/24"};
  EXPECT_EQ(advertised(entries, "net1"),
            (std::vector<std::string>{"10.0.0.0/24", "10.0.0.0/24", "192.168.5.0/24"}));
  EXPECT_EQ(advertised(entries, "net2"), (std::vector<std::string>{"10.0.0.0/24", "10.0.0.0/24"}));
  // New refuses a bad entry unchanged and turns routing on for a good one.
  Config cfg;
  cfg.PathMode = "direct";
  cfg.AdvertiseRoutes = {"net1=10.0.0.0/4"};
  EXPECT_EQ(Agent::New(nullptr, cfg, {}).error().message(),
            "--advertise-routes: \"10.0.0.0/4\" is not an IPv4 LAN prefix (/8 or longer)");
  cfg.AdvertiseRoutes = {"net1=10.0.0.0/24"};
  EXPECT_TRUE(Agent::New(nullptr, cfg, {}).ok());
}

TEST(RoutePolicyTest, UnsupportedRouterRefusesAnyRoute) {
  auto r = unsupportedRouter();
  // Applying an empty list succeeds, so a device that routes nothing sees no error from this
  // router. One route is enough to make it fail.
  EXPECT_FALSE(r->Apply({}));
  EXPECT_EQ(r->Apply({{"192.168.5.0/24", "cwt0", "100.80.0.0/16", false}}).message(),
            "routing a LAN through this device is supported on Linux only (for now)");
  EXPECT_FALSE(r->Close());
}

// An agent that advertises one LAN for net1 by name and one for any network, with NAT asked for.
// Without a data plane argument the base fixture's own is kept.
struct RouterFixture {
  Fixture f;
  std::shared_ptr<FullControl> control = f.full();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::unique_ptr<AgentImpl> a;
  RouterFixture(std::shared_ptr<FakeDataplane> dp = nullptr) {
    if (dp) f.dp = dp;
    control->memberships = {membership("net1", "100.80.0.1", "100.80.0.0/16")};
    f.config = [](Config& c) {
      c.AdvertiseRoutes = {"net1=192.168.5.0/24", "10.0.0.0/24"};
      c.AdvertiseNAT = true;
    };
    // The function holds this, so the fixture must stay in place for as long as deps may be
    // called.
    f.deps = [this](Deps& d) { d.Router = router; };
    a = f.make();
  }
};

// The network is fixed to net1, the one membership RouterFixture sets up.
model::Route route(std::string id, std::string prefix, std::string status, bool nat = false) {
  model::Route r;
  r.id = std::move(id);
  r.network_id = "net1";
  r.prefix = std::move(prefix);
  r.status = std::move(status);
  r.nat = nat;
  return r;
}

TEST(OwnRoutesTest, AnnouncesEveryTenMinutesAndAppliesApproved) {
  RouterFixture r;
  r.control->node_routes = {route("r1", "192.168.5.9/24", "approved", true), route("r2", "10.0.0.0/24", "pending"),
                            route("r3", "172.16.0.0/24", "approved"), route("r4", "bad", "approved"),
                            route("r5", "10.0.0.0/25", "rejected")};
  ASSERT_FALSE(r.a->Reconcile());
  ASSERT_EQ(r.control->announced.size(), 1u);
  EXPECT_EQ(r.control->announced[0].network_id, "net1");
  EXPECT_EQ(r.control->announced[0].routes, (std::vector<std::string>{"10.0.0.0/24", "192.168.5.0/24"}));
  EXPECT_EQ(r.control->announced[0].nat, std::optional<bool>(true));
  ASSERT_EQ(r.router->applied.size(), 1u);
  EXPECT_EQ(r.router->applied[0], (std::vector<OSRoute>{{"192.168.5.0/24", "cwt0", "100.80.0.0/16", true}}));

  // One second short of ten minutes, so nothing is announced yet. The next second completes the
  // interval.
  r.f.clock->Advance(base::Duration::Minutes(9) + base::Duration::Seconds(59));
  ASSERT_FALSE(r.a->Reconcile());
  EXPECT_EQ(r.control->announced.size(), 1u);
  r.f.clock->Advance(base::Duration::Seconds(1));
  ASSERT_FALSE(r.a->Reconcile());
  EXPECT_EQ(r.control->announced.size(), 2u);
  // The router gets its list on every pass, three so far, while announcements follow the
  // ten-minute interval. The two messages below are still logged once over those passes.
  EXPECT_EQ(r.router->applied.size(), 3u);
  EXPECT_EQ(r.f.lines->count("route 172.16.0.0/24 into net1 is approved but not inside this device's "
                             "--advertise-routes; not routing it"),
            1);
  EXPECT_EQ(r.f.lines->count("route 10.0.0.0/24 into net1 is waiting for approval in the Corwent panel"), 1);
}

TEST(OwnRoutesTest, FailedAnnouncementIsRetriedAndRouterErrorsLogOnChange) {
  RouterFixture r;
  r.control->advertise_err = base::Error::New("control returned 500 x: y");
  r.control->node_routes = {route("r1", "192.168.5.0/24", "approved")};
  r.router->apply_err = base::Error::New("no ip binary");
  // Neither a failed announcement nor a router error makes the pass itself fail.
  ASSERT_FALSE(r.a->Reconcile());
  ASSERT_FALSE(r.a->Reconcile());
  // The clock has not moved, so the second announcement is a retry: a failed one does not start
  // the ten-minute wait.
  EXPECT_EQ(r.control->announced.size(), 2u);
  EXPECT_EQ(r.f.lines->count("routes: announce 10.0.0.0/24,192.168.5.0/24 into net1: control returned 500 x: y"), 1);
  EXPECT_EQ(r.f.lines->count("routes: the OS can't route them: no ip binary"), 1);
  // A pass without the error clears what was last logged, so the same text counts as new when it
  // returns and the total goes from 1 to 2.
  r.router->apply_err = {};
  ASSERT_FALSE(r.a->Reconcile());
  r.router->apply_err = base::Error::New("no ip binary");
  ASSERT_FALSE(r.a->Reconcile());
  EXPECT_EQ(r.f.lines->count("routes: the OS can't route them: no ip binary"), 2);
}

TEST(OwnRoutesTest, NotFoundSwitchesRoutingOffForGood) {
  // Not-found can come from either call: from the announcement, or from fetching the routes after
  // an announcement that went through. Both must switch routing off.
  for (bool on_announce : {true, false}) {
    RouterFixture r;
    (on_announce ? r.control->advertise_err : r.control->node_routes_err) = notFound();
    ASSERT_FALSE(r.a->Reconcile());
    ASSERT_FALSE(r.a->Reconcile());
    // Longer than the ten-minute interval, so the single announcement proves that routing is off
    // and not just waiting for its next turn.
    r.f.clock->Advance(base::Duration::Minutes(11));
    ASSERT_FALSE(r.a->Reconcile());
    EXPECT_EQ(r.control->announced.size(), 1u);
    EXPECT_TRUE(r.router->applied.empty());
    EXPECT_EQ(r.f.lines->count("routes: the control has no routes API (an older control or the file store); not "
                               "routing"),
              1);
  }
}

TEST(OwnRoutesTest, NoPrefixForTheNetworkAppliesNothingAndLogsOnce) {
  RouterFixture r;
  r.control->memberships = {membership("net1", "100.80.0.1", "")};
  ASSERT_FALSE(r.a->Reconcile());
  ASSERT_FALSE(r.a->Reconcile());
  EXPECT_TRUE(r.control->announced.empty());
  // One empty list per pass: without a prefix the router is still called, unlike in the not-found
  // case, where it is not called at all.
  EXPECT_EQ(r.router->applied, (std::vector<std::vector<OSRoute>>{{}, {}}));
  EXPECT_EQ(r.f.lines->count("routes: the control gave no prefix for network net1; routing needs cwent-control 0.8"),
            1);
}

TEST(OwnRoutesTest, EngineGetsApprovedPrefixesAndTheRouterIsClosedOnce) {
  auto engine = std::make_shared<FakeEngine>();
  RouterFixture r(engine);
  r.control->node_routes = {route("r1", "192.168.5.0/24", "approved")};
  ASSERT_FALSE(r.a->Reconcile());
  ASSERT_EQ(engine->local_routes.size(), 1u);
  EXPECT_EQ(engine->local_routes[0], (std::map<std::string, std::vector<std::string>>{{"net1", {"192.168.5.0/24"}}}));
  // With this data plane the interface is cwt-net1, where the other tests see cwt0. The last field
  // is false although the config asks for NAT: it follows the nat flag of the control's route, not
  // the config.
  EXPECT_EQ(r.router->applied[0], (std::vector<OSRoute>{{"192.168.5.0/24", "cwt-net1", "100.80.0.0/16", false}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Run starts, so both calls return. The second one must not close the router
  // again.
  cancel();
  r.a->Run(ctx, base::Duration::Seconds(10));
  r.a->Run(ctx, base::Duration::Seconds(10));
  EXPECT_EQ(r.router->closes, 1);
}

TEST(OwnRoutesTest, PassAttachesAcceptedRoutesToPeerConfigs) {
  Fixture f;
  auto control = f.full();
  control->memberships = {membership("net1", "100.80.0.1", "100.80.0.0/16")};
  f.dp = std::make_shared<FakeEngine>();
  f.deps = [](Deps& d) {
    d.LookupIP = [](const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"10.20.0.5"};
    };
  };
  auto p = peer("b", "100.80.0.2", "KEYB=", "10.77.2.2:51821");
  p.routes = {"192.168.50.0/24"};
  control->peers = {p, peer("c", "100.81.0.3", "KEYC=", "")};  // outside the prefix: dropped
  auto a = f.make();
  ASSERT_FALSE(a->Reconcile());
  // One peer is left in the first pass: c is dropped before the data plane sees it, and b arrives
  // with its route tagged with the network it came from.
  ASSERT_EQ(f.dp->reconciles[0].size(), 1u);
  EXPECT_EQ(f.dp->reconciles[0][0].Routes, (std::vector<dataplane::Route>{{"192.168.50.0/24", "net1"}}));
  EXPECT_TRUE(f.lines->has("peer c-name (c) in net1 skipped: address \"100.81.0.3\" is outside the network's prefix "
                           "100.80.0.0/16"));
}

}  // namespace
}  // namespace cwent::agent
