/*
 * Lets tests drive an agent without a network, a tunnel or real time. A test fills in the result
 * and error fields, builds the agent through the fixture, lets it run, and then reads the calls
 * that the fakes recorded. The fixture's make() connects the fakes to the agent with callbacks,
 * several of which hold a pointer to the fixture, so the fixture has to outlive the agent. Probes
 * may run on pool threads, which is why the recordings they write have mutexes of their own.
 * Scripted fields read without a lock should be set before the agent can reach them.
 */
#pragma once

// Fakes of the agent's collaborators and a fixture that builds an agent over
// them, shared by the agent's tests.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_impl.h"
#include "base/format.h"
#include "node/client.h"
#include "base/testing_for_test.h"

namespace cwent::agent::fakes {

using std::chrono::milliseconds;

// Log sink that keeps messages in memory, without their header, so that tests can compare text
// that does not depend on the time.
struct Lines : base::LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Error Write(std::string_view b) override {
    std::lock_guard lk(mu);
    // The header is 12 characters of prefix and 20 of date and time, 32 in all, and the last
    // character is the newline: "test-prefix 2024/05/01 10:00:00 hello\n" has 38 characters, so
    // substr(32, 5) leaves "hello". The logger's prefix in make() must therefore keep its length;
    // substr throws on a line shorter than 32.
    std::string s(b);
    // "test-prefix yyyy/mm/dd hh:mm:ss " is dropped, so tests see the message.
    lines.push_back(s.substr(32, s.size() - 33));
    return {};
  }
  // Returns a copy, so a test can go through the lines while the agent goes on logging.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
  int count(const std::string& prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test; text found further in does not count.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Compares the whole message, unlike count(), which accepts any line that begins with its
  // argument.
  bool has(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};

// The status travels as a payload, so code under test can recognise a 404 by type and not by its
// text. The message ends in a colon and a space because nothing follows the status.
inline base::Error notFound() {
  return base::Error::WithPayload(node::StatusError{404, "404 Not Found", ""}, "control returned 404 Not Found: ");
}

// A scripted control server: every operation can be made to fail.
struct FakeControl : Control, ContextWatcher, Watcher {
  // Guards the scripted answers and the recordings in the overrides below. WatchContext reads
  // watch_fn and watch_delay without it, so these two are set before the first watch.
  std::mutex mu;
  std::map<std::string, std::vector<model::Peer>> peers_by_net;  // wins over peers when the network is listed
  std::vector<model::Peer> peers;
  // A default-constructed error means success. Calls are counted or recorded before the error is
  // returned, so failed attempts show up in heartbeats, published and relay_calls too.
  base::Error publish_err, peers_err, heartbeat_err, relay_err;
  model::RelayInfo relay_info{"relay.example:3478", "udp-v1", {}, {}};
  std::vector<std::string> published;  // "key endpoint"
  int heartbeats = 0;
  int relay_calls = 0;
  // Watch: answers in order; once exhausted, blocks until cancelled.
  std::vector<base::Result<uint64_t>> watch_answers;
  // Atomic because it is raised outside mu; a test can poll it to learn that a watch has started.
  std::atomic<int> watches{0};
  milliseconds watch_delay{0};
  // When set, answers every watch instead (with the since it was given).
  std::function<base::Result<uint64_t>(const base::Context&, uint64_t since)> watch_fn;

  base::Error Heartbeat(const std::string&, const std::string&) override {
    std::lock_guard lk(mu);
    ++heartbeats;
    return heartbeat_err;
  }
  base::Result<std::vector<model::Peer>> Peers(const std::string& net, const std::string&,
                                               const std::string&) override {
    std::lock_guard lk(mu);
    if (peers_err) return peers_err;
    // A network listed with an empty vector answers with no peers; the shared list is used only
    // when the network has no entry at all.
    if (auto it = peers_by_net.find(net); it != peers_by_net.end()) return it->second;
    return peers;
  }
  base::Error PublishWireGuard(const std::string&, const std::string&, const std::string& key,
                               const std::string& ep) override {
    std::lock_guard lk(mu);
    published.push_back(key + " " + ep);
    return publish_err;
  }
  base::Result<model::RelayInfo> Relay(const std::string&, const std::string&) override {
    std::lock_guard lk(mu);
    ++relay_calls;
    if (relay_err) return relay_err;
    return relay_info;
  }
  // Fails on each call and has no field to script it; a test that needs tickets has to override
  // it.
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string&, const std::string&) override {
    return base::Error::New("no tickets here");
  }
  // Tries its sources in order: watch_fn if set, then the delay, then the next queued answer, then
  // a wait for cancellation. The count goes up first, so watches that end in cancellation are
  // included.
  base::Result<uint64_t> WatchContext(const base::Context& ctx, const std::string&, const std::string&,
                                      const std::string&, uint64_t since, base::Duration) override {
    ++watches;
    if (watch_fn) return watch_fn(ctx, since);
    // WaitFor returns true when the context ended before the time was up. The watch then reports
    // the cancellation and leaves the queued answer for the next call.
    if (ctx.WaitFor(base::Duration::Milliseconds(watch_delay.count()))) return ctx.Err();
    {
      // The lock covers only the queue and is released before the wait below; held through that
      // wait, it would stall Heartbeat, Peers and the other locked calls.
      std::lock_guard lk(mu);
      if (!watch_answers.empty()) {
        auto a = watch_answers.front();
        watch_answers.erase(watch_answers.begin());
        // Rebuilt from its parts: g++ 12 at -O2 takes the variant's move for a read of uninitialised memory.
        if (!a.ok()) return a.error();
        return *a;
      }
    }
    // With no answers left the watch stays open, like a server with no news. Returning at once
    // would make a watching loop spin.
    ctx.Wait();
    return ctx.Err();
  }
  // Plays the same script as WatchContext and adds to the same counter, but with a background
  // context in place of one from the caller.
  base::Result<uint64_t> Watch(const std::string& n, const std::string& id, const std::string& t, uint64_t s,
                               base::Duration w) override {
    return WatchContext(base::Context::Background(), n, id, t, s, w);
  }
};

// The control with every optional capability.
struct FullControl : FakeControl,
                     MembershipLister,
                     EndpointPublisher,
                     StatusReporter,
                     RouteControl,
                     relay::ConnectionResetter {
  std::vector<model::Membership> memberships;
  // Records order across two kinds of call: a reset after two publications adds 2, and a 0 means
  // that the reset came before the first publication.
  std::vector<size_t> resets;  // how many endpoint publications came before each
  base::Error memberships_err, endpoints_err, status_err, advertise_err, node_routes_err;
  int membership_calls = 0;
  std::vector<model::PublishEndpointsRequest> endpoint_pubs;
  std::vector<model::StatusReport> reports;
  std::vector<model::AdvertiseRoutesRequest> announced;
  std::vector<model::Route> node_routes;

  // The recordings here and in the overrides below do not take mu, so a test should read them when
  // the agent is not making these calls.
  base::Result<std::vector<model::Membership>> Memberships(const std::string&, const std::string&) override {
    ++membership_calls;
    if (memberships_err) return memberships_err;
    return memberships;
  }
  base::Error PublishEndpoints(const std::string&, const std::string&,
                               const model::PublishEndpointsRequest& req) override {
    endpoint_pubs.push_back(req);
    return endpoints_err;
  }
  base::Error PutStatus(const std::string&, const std::string&, const model::StatusReport& r) override {
    reports.push_back(r);
    return status_err;
  }
  void ResetConnections() override { resets.push_back(endpoint_pubs.size()); }
  base::Result<std::vector<model::Route>> AdvertiseRoutes(const std::string&, const std::string&,
                                                          const model::AdvertiseRoutesRequest& req) override {
    // Kept before the error is checked, so a refused announcement can be inspected. Success
    // returns an empty list and does not echo the request; what NodeRoutes reports is scripted
    // separately in node_routes.
    announced.push_back(req);
    if (advertise_err) return advertise_err;
    return std::vector<model::Route>{};
  }
  base::Result<std::vector<model::Route>> NodeRoutes(const std::string&, const std::string&) override {
    if (node_routes_err) return node_routes_err;
    return node_routes;
  }
};

struct FakeDataplane : dataplane::Dataplane {
  std::mutex mu;
  // One entry for each ReconcilePeers call, holding the full peer list of that pass, including
  // passes that end in reconcile_err.
  std::vector<std::vector<dataplane::PeerConfig>> reconciles;
  std::vector<std::string> configured;
  base::Error configure_err, reconcile_err, set_endpoint_err;
  std::function<void()> on_reconcile;
  std::map<std::string, std::string> endpoints;  // public key -> current endpoint
  std::vector<std::string> set_endpoints;        // "key endpoint"
  base::Result<std::string> Configure(const std::string& address) override {
    std::lock_guard lk(mu);
    configured.push_back(address);
    if (configure_err) return configure_err;
    return std::string("UFVCS0VZ");
  }
  // An unknown key gives an empty string and no error, so a test sees a peer without an endpoint
  // and not a failed lookup.
  base::Result<std::string> PeerEndpoint(const std::string& key) override {
    std::lock_guard lk(mu);
    auto it = endpoints.find(key);
    return it == endpoints.end() ? std::string() : it->second;
  }
  base::Error ReconcilePeers(const std::vector<dataplane::PeerConfig>& peers) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      reconciles.push_back(peers);
      // The hook is copied under the lock and called after its release. It may then call passes()
      // or another locked method; with the lock held, that would deadlock, as std::mutex is not
      // recursive.
      hook = on_reconcile;
    }
    if (hook) hook();
    // Read after the hook has run, so a hook can decide the result of the very pass it interrupts.
    return reconcile_err;
  }
  // The attempt is recorded first. Only a successful call changes endpoints, so after a failure
  // PeerEndpoint still gives the old value.
  base::Error SetPeerEndpoint(const std::string& key, const std::string&, const std::string& ep) override {
    std::lock_guard lk(mu);
    set_endpoints.push_back(key + " " + ep);
    if (set_endpoint_err) return set_endpoint_err;
    endpoints[key] = ep;
    return {};
  }
  size_t passes() {
    std::lock_guard lk(mu);
    return reconciles.size();
  }
};

// The userspace engine's capabilities, scripted.
struct FakeEngine : FakeDataplane,
                    dataplane::MultiNetworkDataplane,
                    dataplane::RouteDataplane,
                    dataplane::OutOfBandProber,
                    dataplane::CandidateProber,
                    dataplane::InterfaceLister {
  std::vector<std::vector<dataplane::NetworkAddress>> configured_nets;
  std::vector<std::map<std::string, std::vector<std::string>>> local_routes;
  base::Error local_routes_err;
  // Out-of-band and candidate probes: results by peer ID.
  std::map<std::string, dataplane::ProbeResult> direct;
  std::map<std::string, dataplane::CandidateProbeResult> punch;
  std::vector<std::string> punched;  // peer IDs in call order
  std::mutex punch_mu;               // guards punched while a pass runs on the loop's thread
  // > 0: the engine's probes block that long, or until their context ends.
  base::Duration probe_block;
  // Raised just before a probe starts to wait and never lowered. A test can wait for it to reach a
  // number, knowing the probes are under way, and then cancel them.
  std::atomic<int> probes_blocked{0};

  base::Error configure_nets_err;

  base::Result<std::string> ConfigureNetworks(const std::vector<dataplane::NetworkAddress>& nets) override {
    configured_nets.push_back(nets);
    if (configure_nets_err) return configure_nets_err;
    return std::string("UFVCS0VZ");
  }
  // Must give the same names as Interfaces(): "net1" becomes "cwt-net1" in both.
  std::string IfaceOfNetwork(const std::string& id) override { return "cwt-" + id; }
  base::Error SetLocalRoutes(const std::map<std::string, std::vector<std::string>>& routes) override {
    local_routes.push_back(routes);
    return local_routes_err;
  }
  // Matches on the peer ID alone; a peer without a scripted result gets a default-constructed one.
  // A cancelled wait still returns the scripted result, so cancellation shortens the probe but
  // does not change its answer.
  dataplane::ProbeResult ProbeDirect(const base::Context& ctx, const std::string&, const std::string& peer_id,
                                     const std::string&, int, base::Duration) override {
    if (probe_block > base::Duration()) {
      ++probes_blocked;
      ctx.WaitFor(probe_block);
    }
    auto it = direct.find(peer_id);
    return it == direct.end() ? dataplane::ProbeResult{} : it->second;
  }
  dataplane::CandidateProbeResult ProbeCandidates(const base::Context& ctx, const std::string&,
                                                  const std::string& peer_id, const std::vector<model::Candidate>&,
                                                  const std::vector<model::Candidate>&, int,
                                                  base::Duration) override {
    {
      // Recorded before any blocking, so a probe that is later cancelled still appears. The narrow
      // scope lets other probes record themselves while this one waits.
      std::lock_guard lk(punch_mu);
      punched.push_back(peer_id);
    }
    if (probe_block > base::Duration()) {
      ++probes_blocked;
      ctx.WaitFor(probe_block);
    }
    auto it = punch.find(peer_id);
    return it == punch.end() ? dataplane::CandidateProbeResult{} : it->second;
  }
  std::vector<std::vector<std::string>> punch_batches;  // peer IDs per batch
  // Notes which peers were sent together, then leaves the work to the interface's own version. The
  // qualified name matters: an unqualified call would be dispatched back to this override and
  // recurse without end.
  std::vector<dataplane::CandidateProbeResult> ProbeCandidatesAll(
      const base::Context& ctx, const std::vector<dataplane::CandidateProbeRequest>& peers,
      const std::vector<model::Candidate>& own, int count, base::Duration timeout) override {
    {
      std::lock_guard lk(punch_mu);
      auto& batch = punch_batches.emplace_back();
      for (const auto& p : peers) batch.push_back(p.peer_id);
    }
    return CandidateProber::ProbeCandidatesAll(ctx, peers, own, count, timeout);
  }
  // Reflects the latest ConfigureNetworks call only: after {net1, net2} and then {net2}, the map
  // holds just net2. Before the first call it is empty.
  std::map<std::string, std::string> Interfaces() override {
    std::map<std::string, std::string> out;
    if (!configured_nets.empty()) {
      for (const auto& n : configured_nets.back()) out[n.NetworkID] = "cwt-" + n.NetworkID;
    }
    return out;
  }
};

// The engine that also takes its adapters down.
struct FakeDownEngine : FakeEngine, dataplane::Downer {
  // Down is kept out of FakeEngine so that tests can choose an engine with or without this
  // capability. Failed attempts are counted as well.
  int downs = 0;
  base::Error down_err;
  base::Error Down() override {
    ++downs;
    return down_err;
  }
};

struct FakeRelay : Relay {
  bool closed = false;
  // Counts calls, while closed merely stays true once set; the pair tells a single close from a
  // repeated one.
  int closes = 0;
  // Probe answers by peer ID; a peer without one is reached in 20 ms.
  std::map<std::string, RelayProbe> probes;
  std::mutex mu;  // guards probed: a pass probes from its pool
  std::vector<std::string> probed;
  void Close() override {
    closed = true;
    ++closes;
  }
  base::Result<std::string> EnsureProxy(const std::string& peer_id) override {
    return std::string("127.0.0.1:4") + std::to_string(peer_id.size());
  }
  std::function<void(const std::string&)> on_probe;  // runs as each probe is sent
  RelayProbe Probe(const std::string& peer_id, base::Duration) override {
    {
      std::lock_guard lk(mu);
      probed.push_back(peer_id);
    }
    // Runs after the probe is recorded and with the lock released, so the hook may block or look
    // at probed under mu. It comes before the lookup, so it can also affect the answer.
    if (on_probe) on_probe(peer_id);
    auto it = probes.find(peer_id);
    if (it != probes.end()) return it->second;
    return {true, base::Duration::Milliseconds(20), {}};
  }
};

struct FakeNames : NameServer {
  std::vector<std::vector<Network>> updates;
  // Appends each full set and replaces nothing, so a test can check how many updates came as well
  // as the last one.
  void Update(const std::vector<Network>& networks) override { updates.push_back(networks); }
};

struct FakeRouter : Router {
  std::vector<std::vector<OSRoute>> applied;
  base::Error apply_err;
  int closes = 0;
  base::Error Apply(const std::vector<OSRoute>& routes) override {
    // Recorded before apply_err is returned, so a test can see the routes of a failed attempt and
    // count retries.
    applied.push_back(routes);
    return apply_err;
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
};

// State of a node that has already joined. Passing an empty map gives a registered node that
// belongs to no network.
inline node::LocalState registered(std::map<std::string, std::string> nets = {{"net1", "100.80.0.1"}}) {
  node::LocalState st;
  st.NodeID = "node-a";
  st.NodeAuthToken = "tok";
  st.ControlURL = "http://control.test";
  st.Networks = std::move(nets);
  return st;
}

inline model::Peer peer(std::string id, std::string addr, std::string key, std::string ep) {
  model::Peer p;
  p.node_id = id;
  // The name is derived from the ID, "node-b" giving "node-b-name", so tests can tell which of the
  // two a message prints.
  p.name = id + "-name";
  p.address = addr;
  p.wireguard_public_key = key;
  p.wireguard_endpoint = ep;
  return p;
}

inline model::Membership membership(std::string net, std::string addr, std::string cidr) {
  model::Membership m;
  // The same ID as in registered(), so the membership belongs to the node the agent runs as.
  m.node_id = "node-a";
  m.network_id = std::move(net);
  m.address = std::move(addr);
  m.cidr = std::move(cidr);
  return m;
}

// Dereferences the parse result without a check, so it is meant for literals known to be valid
// prefixes.
inline base::IPv4Prefix P(const std::string& s) { return *base::IPv4Prefix::Parse(s); }

// A fresh directory removed at the end of the test.
struct TempDir : base::testing::TempDir {
  TempDir() : base::testing::TempDir("cwent-agent") {}
};

// Builds an agent over the fakes.
struct Fixture {
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<FakeDataplane> dp = std::make_shared<FakeDataplane>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // Guards state, which LoadNode reads at each call. A change made through setState() while the
  // agent runs is therefore seen at its next load.
  std::mutex st_mu;
  // May hold an error instead of a state, which makes LoadNode fail.
  base::Result<node::LocalState> state = registered();
  int new_relays = 0;
  // NewRelay hands out this one object each time, so closed and closes add up across relays;
  // new_relays tells how often one was requested.
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(*base::Time::ParseRFC3339("2024-05-01T10:00:00Z"));
  // Extra settings and collaborators, applied by make().
  std::function<void(Config&)> config;
  std::function<void(Deps&)> deps;
  base::Result<std::vector<base::IPv4Prefix>> lans = std::vector<base::IPv4Prefix>{};
  // ICMP through the tunnel: answers by overlay address (unavailable when
  // none is scripted); calls are recorded as "burst <addr>" or "probe <addr>".
  std::map<std::string, pathengine::Metrics> icmp;
  std::mutex calls_mu;  // guards icmp_calls and sleeps: a pass probes from its pool
  std::vector<std::string> icmp_calls;
  std::vector<base::Duration> sleeps;
  // When set, every ICMP probe calls it first (on the pool's thread).
  std::function<void(const base::Context&, const std::string& addr)> on_icmp;
  std::string stderr_text;
  // > 0: the ICMP probes block that long, or until their context ends.
  base::Duration icmp_block;
  std::atomic<int> icmp_blocked{0};

  void call(const base::Context& ctx, const std::string& kind, const std::string& addr) {
    {
      std::lock_guard lk(calls_mu);
      // Recorded before the hook, so a probe that the hook holds up is already visible. The lock
      // is released by then, and other probes can go on recording.
      icmp_calls.push_back(kind + addr);
    }
    if (on_icmp) on_icmp(ctx, addr);
  }
  void setState(base::Result<node::LocalState> s) {
    std::lock_guard lk(st_mu);
    state = std::move(s);
  }
  // Swaps in the control with the optional capabilities and returns it under its full type for
  // scripting. Call it before the agent asks for its control, since an agent keeps whatever
  // pointer it was given.
  std::shared_ptr<FullControl> full() {
    auto c = std::make_shared<FullControl>();
    control = c;
    return c;
  }

  // Sets defaults, lets config change them, wires the fakes, and lets deps override the wiring
  // last. Both hooks, and any replacement of dp or clock, must be in place before the call.
  std::unique_ptr<AgentImpl> make(std::string mode = "direct", LoopTiming timing = {}, bool with_relay = false) {
    Config cfg;
    cfg.StateDir = "/nonexistent-state";
    cfg.Interface = "cwt0";
    cfg.ListenPort = 51821;
    cfg.PathMode = mode;
    cfg.Version = "1.6.0";
    if (config) config(cfg);
    Deps d;
    d.LoadNode = [this](const std::string&) -> base::Result<node::LocalState> {
      std::lock_guard lk(st_mu);
      return state;
    };
    // Reads control when called and not when make() runs, so a later replacement reaches the next
    // request for a control.
    d.NewControl = [this](const std::string&) { return std::static_pointer_cast<Control>(control); };
    d.Dataplane = dp;
    d.Fingerprint = [](const std::string& k) { return "fp(" + k + ")"; };
    d.LocalPrefixes = [this] { return lans; };
    // Fails for every host name, so no test depends on real DNS. A test that needs an answer
    // installs its own resolver through deps.
    d.LookupIP = [](const std::string& h) -> base::Result<std::vector<std::string>> {
      return base::Errorf("lookup %s: no such host", h);
    };
    // Captures the shared pointer by value, so the agent keeps this clock even if the fixture's
    // member is replaced later.
    d.Now = [c = clock] { return c->Now(); };
    d.Mono = [c = clock] { return c->Mono(); };
    d.Boot = [c = clock] { return c->Boot(); };
    // Returns at once and notes the requested time, so tests can check waits without spending
    // them.
    d.Sleep = [this](const base::Context&, base::Duration x) {
      std::lock_guard lk(calls_mu);
      sleeps.push_back(x);
    };
    d.Stderr = [this](const std::string& t) { stderr_text += t; };
    d.ProbeBurst = [this](const base::Context& ctx, const std::string& addr, int, base::Duration, base::Duration) {
      call(ctx, "burst ", addr);
      if (icmp_block > base::Duration()) {
        // Raised before the wait, so a test can tell that a burst is in flight before it cancels
        // the context.
        ++icmp_blocked;
        ctx.WaitFor(icmp_block);
      }
      auto it = icmp.find(addr);
      return it == icmp.end() ? pathengine::UnavailableMetrics("timed out") : it->second;
    };
    // Does not look at icmp_block, which applies to bursts alone; on_icmp is the way to hold up
    // this probe.
    d.Probe = [this](const base::Context& ctx, const std::string& addr, int, base::Duration) {
      call(ctx, "probe ", addr);
      auto it = icmp.find(addr);
      return it == icmp.end() ? pathengine::UnavailableMetrics("timed out") : it->second;
    };
    // Without with_relay the NewRelay callback keeps its default from Deps, unless the deps hook
    // sets it.
    if (with_relay) {
      d.NewRelay = [this](std::shared_ptr<Control>, const std::string&, const std::string&, const model::RelayInfo&,
                          int) -> base::Result<std::shared_ptr<Relay>> {
        ++new_relays;
        return std::static_pointer_cast<Relay>(relay);
      };
    }
    if (deps) deps(d);
    // The prefix, with its trailing space, is the 12 characters that Lines::Write cuts off; change
    // the two together.
    auto a = newAgent(std::make_shared<base::Logger>("test-prefix ", lines), cfg, d, timing);
    EXPECT_TRUE(a.ok()) << a.error().message();
    // Ownership moves from the returned pointer to a new one of the concrete type, which gives
    // tests access to AgentImpl's members. The static cast relies on newAgent creating an
    // AgentImpl.
    return std::unique_ptr<AgentImpl>(static_cast<AgentImpl*>(a->release()));
  }
};

}  // namespace cwent::agent::fakes
