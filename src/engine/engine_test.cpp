#include "engine/engine.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "engine/fakes_for_test.h"
#include "platform/flaky_listener_for_test.h"
#include "platform/wgdev.h"

namespace cwent::engine {
namespace {

using dataplane::PeerConfig;

// Builds the text expected for one peer: the key in hex, then the peer's own address as a /32,
// then whatever rest adds. The lines are compared as one string, so rest has to list extra
// addresses, endpoint and keep-alive in the order the engine writes them, with a newline after
// each.
std::string peerText(const testPeer& p, const std::string& addr, const std::string& rest = "") {
  return "public_key=" + p.hex + "\nallowed_ip=" + addr + "/32\n" + rest;
}

// Settings are checked before anything is created: after all the refusals, no adapter has been
// asked for.
TEST_F(EngineFixture, ConfigureRefusesBadSettings) {
  struct Case {
    std::string iface;
    int port;
    std::string address;
    std::string err;
  };
  // Each row spoils one setting and keeps the others valid, so the message can only come from that
  // one. The port rows sit just outside 1 to 65535. An IPv4-mapped address is refused as the
  // interface address, although peer endpoints may be written that way.
  const Case cases[] = {
      {"", 51821, "10.0.0.1", "interface name is required"},
      {"cw0", 0, "10.0.0.1", "invalid listen port 0"},
      {"cw0", 65536, "10.0.0.1", "invalid listen port 65536"},
      {"cw0", 51821, "fd00::1", "invalid interface address \"fd00::1\""},
      {"cw0", 51821, "::ffff:10.0.0.1", "invalid interface address \"::ffff:10.0.0.1\""},
      {"cw0", 51821, "10.0.0.1/32", "invalid interface address \"10.0.0.1/32\""},
  };
  for (const auto& c : cases) {
    Options o = opt_;
    o.Interface = c.iface;
    o.ListenPort = c.port;
    auto e = New(o);
    auto r = e->Configure(c.address);
    // An assertion rather than an expectation, because the next line reads the error and a
    // successful result has none.
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(tun_calls.empty());
}

// Follows one engine through four kinds of Configure call: first, repeated, with a new address and
// with a new key. The records are not emptied at the same moments, so some checks cover several
// calls together.
TEST_F(EngineFixture, KeyAndPortGoInBeforeUpAndUnchangedCallsTouchNothing) {
  Engine& e = start();
  // The engine has already run at this point, so this reads back the key it uses; the expected
  // texts below are built from it.
  auto kp = LoadOrCreateKey(opt_.StateDir);
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(tun_calls, std::vector<std::string>{"cw0/1420"});
  // Key and port travel in one set text, and that text has to come before "up". The key file's
  // form is converted to hex for the device.
  EXPECT_EQ(dev().take(), (std::vector<std::string>{"set:private_key=" + *keyHex(kp->private_key) +
                                                        "\nlisten_port=51821\n",
                                                    "up"}));
  EXPECT_EQ(bind_->opened_ports, std::vector<uint16_t>{51821});
  EXPECT_EQ(bind_->private_keys, std::vector<std::string>{*keyHex(kp->private_key)});
  EXPECT_EQ(configured, std::vector<std::string>{"cw0 10.0.0.1 1420"});

  // The same address again: the key file is read, nothing else changes.
  auto again = e.Configure("10.0.0.1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, kp->public_key);
  // An empty record means neither a set nor another "up" was sent for the unchanged settings.
  EXPECT_TRUE(dev().take().empty());
  EXPECT_EQ(configured.size(), 1u);
  EXPECT_EQ(bind_->private_keys.size(), 1u);

  // A new address re-addresses the adapter once.
  ASSERT_TRUE(e.Configure("10.0.0.7").ok());
  ASSERT_TRUE(e.Configure("10.0.0.7").ok());
  EXPECT_EQ(configured, (std::vector<std::string>{"cw0 10.0.0.1 1420", "cw0 10.0.0.7 1420"}));

  // A changed key file is applied at the next call, to the device and to the
  // transport's disco keys.
  std::string fresh = generatePrivateKey();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call that returns
  // one asserts success. The same form is used throughout these tests.
  ASSERT_FALSE(base::WriteFileAtomic(opt_.StateDir + "/wireguard.key", fresh + "\n", 0600));
  auto changed = e.Configure("10.0.0.7");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, *PublicKey(fresh));
  // The record was last emptied before the address changes, so this single text also proves that
  // re-addressing sends the device nothing. The port is written again along with the key even
  // though it is the same.
  EXPECT_EQ(dev().sets(), std::vector<std::string>{"private_key=" + *keyHex(fresh) + "\nlisten_port=51821\n"});
  EXPECT_EQ(bind_->private_keys.back(), *keyHex(fresh));
  EXPECT_EQ(devices.size(), 1u);
}

// The blocks share one fixture. Each switches on one failure and switches it off again before the
// next block, while tun_calls keeps growing across them.
TEST_F(EngineFixture, ConfigureFailures) {
  {
    tun_error = base::Error::New("no tun here");
    auto e = New(opt_);
    EXPECT_EQ(e->Configure("10.0.0.1").error().message(), "create cw0: no tun here");
    tun_error = {};
  }
  {
    // A port in use fails the bring-up; the device and its transport are
    // closed again and the next call starts afresh.
    bind_->refuse_port = 51821;
    auto e = New(opt_);
    auto r = e->Configure("10.0.0.1");
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared; the rest is worded by the device and the
    // transport.
    EXPECT_EQ(r.error().message().rfind("bring cw0 up: ", 0), 0u) << r.error().message();
    EXPECT_FALSE(bind_->isOpen());
    EXPECT_EQ(e->ReconcilePeers({}).message(), "userspace dataplane not configured");
    bind_->refuse_port = -1;
    EXPECT_TRUE(e->Configure("10.0.0.1").ok());
    e->Close();
  }
  {
    // A failed address keeps the device up and is tried again next time.
    configure_error = base::Error::New("assign failed");
    // The previous block ended with a successful Configure, whose address record would otherwise
    // be counted here.
    configured.clear();
    auto e = New(opt_);
    EXPECT_EQ(e->Configure("10.0.0.1").error().message(), "assign failed");
    configure_error = {};
    EXPECT_TRUE(e->Configure("10.0.0.1").ok());
    EXPECT_EQ(configured, (std::vector<std::string>{"cw0 10.0.0.1 1420", "cw0 10.0.0.1 1420"}));
    // The count runs from the start of the test: one call for the failed adapter, two for the port
    // block (the failed start and the fresh one), and one here, since the retry creates no
    // adapter.
    EXPECT_EQ(tun_calls.size(), 4u);  // the second call reused the open device
    e->Close();
  }
  {
    // The transport records the key and then refuses it, which Configure reports under its own
    // prefix.
    bind_->refuse_key = true;
    auto e = New(opt_);
    EXPECT_EQ(e->Configure("10.0.0.1").error().message(), "configure disco: bad key");
    bind_->refuse_key = false;
    e->Close();
  }
}

// The same refusal is expected before the first Configure and after Down. The first half uses a
// separate engine that never gets a device, the second the fixture's own.
TEST_F(EngineFixture, DownEngineRefusesPeerOperations) {
  auto e = New(opt_);
  const std::string kDown = "userspace dataplane not configured";
  EXPECT_EQ(e->ReconcilePeers({}).message(), kDown);
  EXPECT_EQ(e->SetPeerEndpoint(testPeer::Make().pub, "10.0.0.2", "").message(), kDown);
  EXPECT_EQ(e->PeerEndpoint(testPeer::Make().pub).error().message(), kDown);
  start();
  EXPECT_FALSE(engine_->ReconcilePeers({}));
  EXPECT_FALSE(engine_->Down());
  EXPECT_EQ(engine_->ReconcilePeers({}).message(), kDown);
  // A lower bound, because the transport counts each Close call, even one that finds it already
  // closed.
  EXPECT_TRUE(bind_->closes >= 1);
}

// Passes build on each other here: the peers left by one are the starting state of the next, so
// the steps cannot be reordered.
TEST_F(EngineFixture, ReconcileTextsAcrossPasses) {
  Engine& e = start();
  // Drops the key, port and "up" records of the start, which would otherwise come first in the
  // next comparison.
  dev().take();
  testPeer a = testPeer::Make(), b = testPeer::Make();

  // First pass: both are new; only the one with an endpoint gets keep-alive.
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820", "na", {"10.0.0.12"}, {{"10.1.0.0/24", "n"}}),
                                 peerCfg(b.pub, "10.0.0.3", "", "nb")}));
  EXPECT_EQ(dev().take(),
            (std::vector<std::string>{
                "set:" + peerText(a, "10.0.0.2",
                                  "allowed_ip=10.0.0.12/32\nallowed_ip=10.1.0.0/24\nendpoint=192.0.2.1:51820\n"
                                  "persistent_keepalive_interval=20\n"),
                "set:" + peerText(b, "10.0.0.3"),
            }));
  // One replay serves the whole pass although two peers are new.
  EXPECT_EQ(bind_->replays.load(), 1);
  EXPECT_EQ(bind_->peer_sets.back(), (std::vector<std::string>{a.hex, b.hex}));
  // Host routes after all peers are set, in order of adapter and prefix text.
  EXPECT_EQ(routesTaken(), (std::vector<std::string>{"cw0 10.0.0.12/32", "cw0 10.0.0.2/32", "cw0 10.0.0.3/32",
                                                     "cw0 10.1.0.0/24"}));
  EXPECT_TRUE(timers_.delays().empty());  // new peers get no first-handshake check

  // Second pass: A's endpoint moves (a kick), its LAN route goes, and B
  // arrives with no endpoint from the agent while the device has one.
  ASSERT_FALSE(dev().IpcSet("public_key=" + b.hex + "\nendpoint=198.51.100.9:4000\n"));
  dev().take();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51999", "na", {"10.0.0.12"}),
                                 peerCfg(b.pub, "10.0.0.3", "", "nb")}));
  // The dropped prefix goes out first, in a text of its own with a minus sign. A's move is
  // followed by a keep-alive and a new handshake. B's text has no endpoint line, which leaves the
  // device's endpoint in place, and it gains the keep-alive interval now that there is an endpoint
  // to send to.
  EXPECT_EQ(dev().take(),
            (std::vector<std::string>{
                "set:public_key=" + a.hex + "\nallowed_ip=-10.1.0.0/24\n",
                "set:" + peerText(a, "10.0.0.2",
                                  "allowed_ip=10.0.0.12/32\nendpoint=192.0.2.1:51999\npersistent_keepalive_interval=20\n"),
                "keepalive:" + a.hex,
                "initiate:" + a.hex,
                "set:" + peerText(b, "10.0.0.3", "persistent_keepalive_interval=20\n"),
            }));
  EXPECT_EQ(bind_->replays.load(), 1);  // nobody new
  EXPECT_EQ(devicePeers()[a.hex].AllowedIPs, (std::vector<std::string>{"10.0.0.2/32", "10.0.0.12/32"}));
  EXPECT_EQ(devicePeers()[b.hex].Endpoint, "198.51.100.9:4000");
  // Just the LAN prefix loses its host route; the addresses that A and B keep stay routed.
  EXPECT_EQ(unrouted, std::vector<std::string>{"cw0 10.1.0.0/24"});

  // The same endpoint written as an IPv4-mapped address is no move.
  dev().take();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "[::ffff:192.0.2.1]:51999", "na", {"10.0.0.12"}),
                                 peerCfg(b.pub, "10.0.0.3", "", "nb")}));
  // The kick would show up as "keepalive:" and "initiate:" records, so finding nothing but sets
  // proves the two spellings were treated as equal.
  for (const auto& op : dev().take()) EXPECT_EQ(op.rfind("set:", 0), 0u) << op;

  // An empty list removes every peer, in one request; one the device
  // refuses is then tried peer by peer, and only its own removal fails.
  std::vector<std::string> one = {"public_key=" + a.hex + "\nremove=true\n", "public_key=" + b.hex + "\nremove=true\n"};
  // The keys are random, so which peer comes first differs from run to run. The engine removes in
  // the order of the hex keys, and sorting the expected texts matches that.
  std::sort(one.begin(), one.end());
  // This text occurs in the joined request as well as in B's own removal, so both are refused
  // while A's removal passes.
  dev().refuse_set = "public_key=" + b.hex + "\nremove";
  base::Error err = e.ReconcilePeers({});
  EXPECT_EQ(err.message(), "remove stale peer: refused");
  // Three attempts: both removals together, then one by one. The refused joined text did not reach
  // the real device, so A was still there to be removed by its own request.
  EXPECT_EQ(dev().sets(), (std::vector<std::string>{one[0] + one[1], one[0], one[1]}));
  EXPECT_EQ(devicePeers().size(), 1u);
  dev().refuse_set.reset();
  ASSERT_FALSE(e.ReconcilePeers({}));
  // A is already gone, so the next empty pass has one removal left to send.
  EXPECT_EQ(dev().sets(), (std::vector<std::string>{"public_key=" + b.hex + "\nremove=true\n"}));
  EXPECT_TRUE(devicePeers().empty());
  EXPECT_EQ(bind_->peer_sets.back(), std::vector<std::string>{});
}

// A stop during a long pass ends it between peers, with the stop's error;
// without one the same pass configures every peer.
TEST_F(EngineFixture, AStopEndsAPassBetweenPeers) {
  Engine& e = start();
  std::vector<dataplane::PeerConfig> peers;
  for (int i = 0; i < 300; ++i) {
    peers.push_back(peerCfg(testPeer::Make().pub, "10.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200),
                            "", "n" + std::to_string(i)));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the pass begins, so the outcome does not depend on timing.
  cancel();
  base::Error err = e.ReconcilePeers(ctx, peers);
  EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.message();
  // How many peers got in before the stop is left open; the pass just must not have finished.
  EXPECT_LT(devicePeers().size(), peers.size());
  ASSERT_FALSE(e.ReconcilePeers(base::Context::Background(), peers));
  EXPECT_EQ(devicePeers().size(), peers.size());
}

// Gaining a first endpoint arms a one-shot check, which creating the peer without one did not. The
// timer is recorded and not fired, so only its delay is tested here.
TEST_F(EngineFixture, FirstEndpointOfAKnownPeerIsCheckedLater) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na")}));
  EXPECT_TRUE(timers_.delays().empty());
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820", "na")}));
  EXPECT_EQ(timers_.delays(), std::vector<base::Duration>{base::Duration::Milliseconds(300)});
}

// Mixes entries that are wrong in different ways with one good entry and two leftovers on the
// device, then repeats the pass to check the logging and once more with a device failure.
TEST_F(EngineFixture, OneBadPeerDoesNotStopThePass) {
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make(), c = testPeer::Make(), stale = testPeer::Make(),
           v6 = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(stale.pub, "10.0.0.9", "")}));
  // A copy of a peer whose address is no longer IPv4 is removed too.
  ASSERT_FALSE(dev().IpcSet(peerText(v6, "10.0.0.8")));
  dev().take();

  // Order matters: the reported error is that of the first entry, 10.0.0.2. The host name in the
  // fourth entry cannot be resolved because the fixture's lookup fails for every name, so no real
  // DNS query is made.
  std::vector<PeerConfig> list = {
      peerCfg("not-a-key", "10.0.0.2", ""),
      peerCfg(a.pub, "10.0.0.3", "relay:"),
      peerCfg(v6.pub, "fd00::4", ""),
      peerCfg(b.pub, "10.0.0.5", "bad.invalid:51820"),
      peerCfg(c.pub, "10.0.0.6", "relay:nc"),
      peerCfg("  ", "10.0.0.7", ""),
  };
  base::Error err = e.ReconcilePeers(list);
  ASSERT_TRUE(err);
  // Marks the result as peers left out because of their own records, as opposed to a failure of
  // this device, which the last part of the test provokes.
  EXPECT_TRUE(err.Is(dataplane::kErrPeerSkipped));
  EXPECT_EQ(err.message().rfind("configure peer 10.0.0.2: invalid WireGuard key: ", 0), 0u) << err.message();

  auto ps = devicePeers();
  EXPECT_EQ(ps.count(stale.hex), 0u);
  EXPECT_EQ(ps.count(v6.hex), 0u);
  // Peers whose endpoints were unusable are there without an endpoint.
  ASSERT_EQ(ps.count(a.hex), 1u);
  EXPECT_EQ(ps[a.hex].Endpoint, "");
  ASSERT_EQ(ps.count(b.hex), 1u);
  EXPECT_EQ(ps[b.hex].Endpoint, "");
  EXPECT_EQ(ps[c.hex].Endpoint, "relay:nc");

  // Each condition is logged once, however many passes see it.
  EXPECT_TRUE(e.ReconcilePeers(list));
  EXPECT_EQ(sink_->count("configure peer 10.0.0.3: relay endpoint \"relay:\": not a node ID"), 1);
  EXPECT_EQ(sink_->count("configure peer 10.0.0.5: resolve endpoint \"bad.invalid:51820\": lookup bad.invalid: no "
                         "such host"),
            1);
  EXPECT_EQ(sink_->count("peer \"fd00::4\" skipped: its address is not an IPv4 address"), 1);

  // A failure of this device outranks the skipped records, and the peers
  // after it are still set.
  dev().refuse_set = a.hex;
  err = e.ReconcilePeers(list);
  EXPECT_FALSE(err.Is(dataplane::kErrPeerSkipped));
  EXPECT_EQ(err.message(), "configure peer 10.0.0.3: refused");
  EXPECT_EQ(devicePeers().count(c.hex), 1u);
}

TEST_F(EngineFixture, RouteFailureIsReportedAndOthersStillRouted) {
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make();
  // The fixture's Route fails for exactly this prefix and works for the others.
  route_fail.insert("10.0.0.2/32");
  base::Error err = e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", ""), peerCfg(b.pub, "10.0.0.3", "")});
  EXPECT_EQ(err.message(), "route peer 10.0.0.2: no route");
  EXPECT_FALSE(err.Is(dataplane::kErrPeerSkipped));
  auto r = routesTaken();
  // Looks for the other route by name and does not compare the whole record, because the failed
  // attempt is recorded too.
  EXPECT_NE(std::find(r.begin(), r.end(), "cw0 10.0.0.3/32"), r.end());
}

// The refusals come first, while the device has no peers. Then a peer with an extra address and a
// LAN route gets a new endpoint, and its text must still carry both.
TEST_F(EngineFixture, SetPeerEndpointKeepsThePeersOtherSettings) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  EXPECT_EQ(e.SetPeerEndpoint("", "10.0.0.2", "x").message(), "peer public key and address are required");
  // A blank address counts as missing, which is why it gets the same message as an empty key.
  EXPECT_EQ(e.SetPeerEndpoint(a.pub, " ", "x").message(), "peer public key and address are required");
  EXPECT_EQ(e.SetPeerEndpoint(a.pub, "fd00::2", "x").message(), "set peer endpoint \"fd00::2\": not an IPv4 address");
  EXPECT_EQ(e.SetPeerEndpoint("bad", "10.0.0.2", "x").message().rfind("set peer endpoint 10.0.0.2: invalid WireGuard "
                                                                      "key",
                                                                      0),
            0u);
  EXPECT_EQ(e.SetPeerEndpoint(a.pub, "10.0.0.2", "relay:").message(),
            "set peer endpoint 10.0.0.2: relay endpoint \"relay:\": not a node ID");

  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na", {"10.0.0.12"}, {{"10.1.0.0/24", "n"}})}));
  dev().take();
  routesTaken();
  ASSERT_FALSE(e.SetPeerEndpoint(a.pub, "10.0.0.2", "relay:na"));
  // The whole peer is written again, with the addresses from the last pass, and keep-alive is
  // added since there is now an endpoint.
  EXPECT_EQ(dev().take(), (std::vector<std::string>{"set:" + peerText(a, "10.0.0.2",
                                                                       "allowed_ip=10.0.0.12/32\nallowed_ip=10.1.0.0/"
                                                                       "24\nendpoint=relay:na\n"
                                                                       "persistent_keepalive_interval=20\n")}));
  // The peer's own address comes first here, then its extra one. A pass would sort them the other
  // way round and would route the LAN prefix as well.
  EXPECT_EQ(routesTaken(), (std::vector<std::string>{"cw0 10.0.0.2/32", "cw0 10.0.0.12/32"}));
  auto ep = e.PeerEndpoint(a.pub);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(*ep, "relay:na");
  // A well-formed key that the device does not know is no error and gives an empty endpoint; a
  // malformed key fails.
  auto unknown = e.PeerEndpoint(testPeer::Make().pub);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, "");
  EXPECT_FALSE(e.PeerEndpoint("bad").ok());
}

// A peer's endpoint is read from the device for that peer alone: no call
// reads the whole device, and what the device took up by itself shows at once.
TEST_F(EngineFixture, PeerEndpointReadsThatPeerAlone) {
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820"), peerCfg(b.pub, "10.0.0.3")}));
  // Returns the word "error" for a failed call, so the comparison fails with a readable value and
  // the failed result is not dereferenced.
  auto endpoint = [&](const testPeer& p) {
    auto r = e.PeerEndpoint(p.pub);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : "error";
  };
  // The counter goes up for reads of the whole device and not for reads of one peer. For that
  // reason the test must not call devicePeers() before the count is compared, as that reads
  // everything.
  int before = dev().gets.load();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(endpoint(a), "192.0.2.1:51820");
    EXPECT_EQ(endpoint(b), "");
  }
  ASSERT_FALSE(e.SetPeerEndpoint(b.pub, "10.0.0.3", "192.0.2.2:51820"));
  EXPECT_EQ(endpoint(b), "192.0.2.2:51820");
  EXPECT_EQ(dev().gets.load(), before);
  ASSERT_FALSE(dev().IpcSet("public_key=" + a.hex + "\nendpoint=192.0.2.7:1\n"));
  EXPECT_EQ(endpoint(a), "192.0.2.7:1");
  EXPECT_EQ(endpoint(testPeer::Make()), "");
  e.Close();
  EXPECT_FALSE(e.PeerEndpoint(a.pub).ok());
}

// A given address, whether from a pass or from SetPeerEndpoint, makes the device hold it; a relay
// endpoint or none releases it.
TEST_F(EngineFixture, AnAddressFromTheAgentIsHeldAgainstTheRelay) {
  Engine& e = start();
  testPeer a = testPeer::Make();
  struct Step {
    std::string what, endpoint;
    bool set_endpoint;  // SetPeerEndpoint rather than a pass
    bool held;
  };
  // The steps run in this order on one peer, each starting from the hold the previous one left. A
  // release is therefore tested right after a hold: the relay in the second step has to undo what
  // the first step set.
  const std::vector<Step> steps = {
      {"new peer with an address", "192.0.2.1:51820", false, true},
      {"the relay", "relay:na", false, false},
      {"an address again", "192.0.2.1:51821", false, true},
      {"no endpoint: the device follows", "", false, false},
      {"an in-band trial of an address", "192.0.2.1:51820", true, true},
      {"the trial set back to the relay", "relay:na", true, false},
      {"an IPv4-mapped address", "[::ffff:192.0.2.1]:51820", false, true},
  };
  for (const auto& st : steps) {
    if (st.set_endpoint) {
      ASSERT_FALSE(e.SetPeerEndpoint(a.pub, "10.0.0.2", st.endpoint)) << st.what;
    } else {
      ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", st.endpoint, "na")})) << st.what;
    }
    EXPECT_EQ(dev().held(a.hex), st.held) << st.what;
  }
}

TEST_F(EngineFixture, StandardTransportWorksWithoutDisco) {
  auto plain = std::make_shared<quietBind>();
  // Replaces the fixture's transport with one that lacks the disco interfaces; the engine must
  // manage with the plain operations alone.
  opt_.NewBind = [plain] { return std::shared_ptr<platform::Bind>(plain); };
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "", "na"), peerCfg(b.pub, "10.0.0.3", "192.0.2.1:1", "nb")}));
  EXPECT_EQ(devicePeers().size(), 2u);
  // The device runs on the transport it was given; the disco one stays unused.
  EXPECT_EQ(plain->opened_ports, std::vector<uint16_t>{51821});
  EXPECT_TRUE(bind_->opened_ports.empty());
  EXPECT_TRUE(bind_->private_keys.empty());
  // Waits the full 200 ms for a thread to ask for a tick. False means none did.
  EXPECT_FALSE(ticker_.tick(std::chrono::milliseconds(200)));  // no request thread runs
}

// Closing ends the device and the adapter but leaves the transport object usable, so a later
// Configure on the same engine starts over with it.
TEST_F(EngineFixture, CloseKeepsTheTransportForTheNextDevice) {
  int wrapped = 0;
  opt_.WrapTUN = [&](std::unique_ptr<platform::Tun> t) {
    ++wrapped;
    return t;
  };
  Engine& e = start();
  testPeer a = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "192.0.2.1:51820")}));
  ASSERT_FALSE(e.Close());
  EXPECT_FALSE(bind_->isOpen());
  EXPECT_EQ(e.PeerEndpoint(a.pub).error().message(), "userspace dataplane not configured");

  // A new device over the same transport; the adapter is addressed again.
  ASSERT_TRUE(e.Configure("10.0.0.1").ok());
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(wrapped, 2);  // every new adapter is wrapped
  EXPECT_TRUE(bind_->isOpen());
  // The transport refuses a second open while it is open, so two recorded opens also show that it
  // was closed in between.
  EXPECT_EQ(bind_->opened_ports, (std::vector<uint16_t>{51821, 51821}));
  EXPECT_EQ(configured.size(), 2u);
  EXPECT_EQ(bind_->private_keys.size(), 2u);
  // Peers are not carried over to the new device; the next pass has to set them again.
  EXPECT_TRUE(devicePeers().empty());
}

// The text-configuration socket: relay endpoints are left out for outside
// readers, the in-process get keeps them.
TEST_F(EngineFixture, TextConfigurationSocket) {
  std::string path = (dir_ / "uapi" / "cw0.sock").string();
  opt_.UAPI = true;
  opt_.ListenUAPI = [path](const std::string&) { return platform::ListenUnix(path, 0600); };
  Engine& e = start();
  testPeer a = testPeer::Make(), b = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(a.pub, "10.0.0.2", "relay:na"), peerCfg(b.pub, "10.0.0.3", "192.0.2.1:51820")}));

  // Sends one request on a fresh connection and returns the whole reply.
  auto ask = [&](const std::string& request) {
    auto conn = platform::DialUnix(path);
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return std::string();
    EXPECT_FALSE((*conn)->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()}));
    std::string got;
    uint8_t buf[4096];
    // A reply may arrive in pieces, so reading goes on until it contains "errno=" and ends in an
    // empty line. The first test also protects the second: once "errno=" is found, the text is
    // long enough for size() - 2.
    while (got.find("errno=") == std::string::npos || got.substr(got.size() - 2) != "\n\n") {
      auto n = (*conn)->Read(buf);
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got;
  };
  std::string got = ask("get=1\n\n");
  EXPECT_NE(got.find("public_key=" + a.hex + "\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("relay:"), std::string::npos) << got;
  EXPECT_NE(got.find("endpoint=192.0.2.1:51820\n"), std::string::npos) << got;
  // The status closes the reply; "errno=0" and two newlines are nine characters.
  EXPECT_EQ(got.substr(got.size() - 9), "errno=0\n\n");
  EXPECT_NE(dev().IpcGet()->find("endpoint=relay:na\n"), std::string::npos);

  // Requests from the socket go past the recorder, so the effect is checked on the device's peers
  // and not in take().
  EXPECT_EQ(ask("set=1\npublic_key=" + a.hex + "\nremove=true\n\n"), "errno=0\n\n");
  EXPECT_EQ(devicePeers().count(a.hex), 0u);

  // A connection left open does not hold up the close.
  auto idle = platform::DialUnix(path);
  ASSERT_TRUE(idle.ok());
  ASSERT_FALSE(e.Close());
  EXPECT_FALSE(platform::DialUnix(path).ok());
}

// Failed accepts of the text-configuration socket are retried and logged once
// per run; the socket keeps answering.
TEST_F(EngineFixture, TextConfigurationSocketOutlivesFailedAccepts) {
  std::string path = (dir_ / "uapi" / "cw0.sock").string();
  // Points into an object the engine owns once the listener is returned, so it is for use while
  // the socket is open.
  platform::FlakyListener* flaky = nullptr;
  opt_.UAPI = true;
  opt_.ListenUAPI = [&](const std::string&) -> base::Result<std::unique_ptr<platform::StreamListener>> {
    auto l = platform::ListenUnix(path, 0600);
    if (!l.ok()) return l.error();
    // The listener begins with three failing accepts, which the first request has to outlast.
    auto f = std::make_unique<platform::FlakyListener>(std::move(*l), 3);
    flaky = f.get();
    return std::unique_ptr<platform::StreamListener>(std::move(f));
  };
  Engine& e = start();
  // Failures come back as text, so a failed comparison shows what went wrong.
  auto get = [&] {
    auto conn = platform::DialUnix(path);
    if (!conn.ok()) return conn.error().message();
    (*conn)->SetReadDeadline(base::Duration::Seconds(20));
    std::string req = "get=1\n\n", got;
    if ((*conn)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) return std::string("write");
    uint8_t buf[4096];
    while (got.find("errno=") == std::string::npos || got.substr(got.size() - 2) != "\n\n") {
      auto n = (*conn)->Read(buf);
      if (!n.ok()) return got + n.error().message();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got.substr(got.size() - 9);
  };
  const std::string line = "wireguard uapi socket for cw0: accept: accept: the pipe is being closed; retrying";
  ASSERT_EQ(get(), "errno=0\n\n");
  ASSERT_NE(flaky, nullptr);
  EXPECT_EQ(flaky->failed(), 3);
  // Three failures in a row form one run and give one line.
  EXPECT_EQ(sink_->count(line), 1);
  flaky->FailNext(2);
  EXPECT_EQ(get(), "errno=0\n\n");
  EXPECT_EQ(get(), "errno=0\n\n");
  // The counter is cumulative: three from the start and two more make five. The good accepts in
  // between ended the first run, so the second one is logged again.
  EXPECT_EQ(flaky->failed(), 5);
  EXPECT_EQ(sink_->count(line), 2);
  ASSERT_FALSE(e.Close());
}

// Leaves the fixture's ListenUAPI in place, which fails every time. Configure must still succeed,
// and the engine must still take a pass.
TEST_F(EngineFixture, UnavailableTextConfigurationSocketIsAWarning) {
  opt_.UAPI = true;
  start();
  EXPECT_EQ(sink_->count("warning: wireguard uapi socket for cw0: no pipes in this test"), 1);
  EXPECT_FALSE(engine_->ReconcilePeers({}));
}

}  // namespace
}  // namespace cwent::engine
