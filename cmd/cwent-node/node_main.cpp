#include "node_main.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "base/format.h"
#include "install.h"
#include "localapi/handler.h"
#include "localapi/server.h"
#include "localapi/status.h"
#include "base/version.h"
#include "dataplane/kernel.h"
#include "dns/device.h"
#include "dns/server.h"
#include "engine/engine.h"
#include "netcheck/netcheck.h"
#include "node/state.h"
#include "platform/netcfg.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "service.h"
#include "session_relay.h"

namespace cwent::nodecmd {
namespace {

std::string nodeJSONPath(const std::string& dir) { return platform::JoinPath(dir, "node.json"); }

// The agent as the local status API sees it: absent until it exists, and
// kept alive while a reader asks it for its health.
class AgentSlot {
 public:
  void set(std::shared_ptr<agent::Agent> a) {
    std::lock_guard lk(mu_);
    agent_ = std::move(a);
  }
  localapi::Health health() {
    std::shared_ptr<agent::Agent> a;
    {
      std::lock_guard lk(mu_);
      a = agent_;
    }
    if (!a) return {};
    agent::Health h = a->Health();
    return localapi::Health{h.Count, h.LastAt, h.LastOKAt, h.LastError};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<agent::Agent> agent_;
};

// Serves the local status API on a thread of its own until ctx ends.
std::thread startLocalAPI(const base::Context& ctx, const std::shared_ptr<AgentSlot>& slot,
                          std::shared_ptr<base::Logger> log, base::Time started, const Options& opts) {
  if (opts.localAPI.empty() || opts.localAPI == "off") return {};
  auto listener = localapi::Listen(opts.localAPI, [log](const std::string& line) { log->Print(line); });
  if (!listener.ok()) {
    log->Printf("local API: not serving at %s: %v", opts.localAPI, listener.error());
    return {};
  }
  localapi::Source src;
  src.StateDir = opts.stateDir;
  src.Version = base::kVersion;
  src.OS = platform::RunningOS();
  src.PathMode = opts.pathMode;
  src.Dataplane = opts.dataplane;
  src.StartedAt = started;
  src.Health = [slot] { return slot->health(); };
  log->Printf("local API: serving at %s", opts.localAPI);
  std::shared_ptr<platform::StreamListener> l(std::move(listener).value());
  return std::thread([ctx, l, src, log] {
    localapi::ServerLimits limits;
    limits.ErrorLog = [log](const std::string& line) { log->Print(line); };
    if (auto err = localapi::Serve(ctx, *l, localapi::Handler([src] { return src.Status(); }), limits)) {
      log->Printf("local API: %v", err);
    }
  });
}

// The stderr line of a fatal start-up failure: behind the local date and time.
void fatalLine(const std::string& text) {
  std::string when = base::Now().FormatRFC3339Local();
  std::fprintf(stderr, "%s %s\n", when.c_str(), text.c_str());
}

}  // namespace

bool joined(const std::string& state_dir) {
  auto st = node::Load(state_dir);
  return st.ok() && !st->NodeAuthToken.empty() && !st->Networks.empty();
}

base::Error waitForJoin(const base::Context& ctx, const std::string& state_dir, base::Logger& log,
                        base::Duration every) {
  if (joined(state_dir)) return {};
  log.Printf("not joined to a network yet: waiting for cwent join (%s)", nodeJSONPath(state_dir));
  for (;;) {
    if (auto err = base::Sleep(ctx, every)) return err;
    if (joined(state_dir)) {
      log.Print("joined: starting");
      return {};
    }
  }
}

base::Error runAgent(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& run_agent,
                     bool wait_for_join, base::Logger& log,
                     const std::function<bool(const base::Context&, base::Duration)>& sleep) {
  base::Duration r = base::Duration::Seconds(2);
  for (;;) {
    base::Error err = run_agent(ctx);
    if (!err || ctx.Done() || err.Is(base::kErrCanceled) || err.Is(base::kErrDeadlineExceeded)) return err;
    if (!wait_for_join) return err;
    log.Printf("first sync failed: %v; trying again in %s", err, r);
    bool slept = sleep ? sleep(ctx, r) : !base::Sleep(ctx, r);
    if (!slept) return {};
    r = std::min(r * 2, base::Duration::Seconds(30));
  }
}

std::shared_ptr<overlaysock::Conn> Makers::NewConn(overlaysock::Logf logf) { return overlaysock::New(std::move(logf)); }

std::shared_ptr<engine::Engine> Makers::NewEngine(engine::Options options) { return engine::New(std::move(options)); }

std::shared_ptr<dns::Server> Makers::NewServer(std::shared_ptr<dns::Resolver> r, std::shared_ptr<dns::OSConfig> os,
                                               std::shared_ptr<base::Logger> log) {
  return dns::NewServer(std::move(r), std::move(os), std::move(log));
}

decltype(agent::Deps::NewRelay) Makers::NewRelays(std::shared_ptr<overlaysock::Conn> conn) {
  return SessionRelays(std::move(conn));
}

base::Result<netcheck::Report> Makers::Netcheck(netcheck::Binder& binder, const netcheck::Options& o) {
  return netcheck::Run(binder, o);
}

base::Result<std::shared_ptr<agent::Agent>> Makers::NewAgent(std::shared_ptr<base::Logger> log, agent::Config cfg,
                                                             agent::Deps deps) {
  auto made = agent::Agent::New(std::move(log), std::move(cfg), std::move(deps));
  if (!made.ok()) return made.error();
  return std::shared_ptr<agent::Agent>(std::move(made).value());
}

void Makers::CloseNames(dns::Server& names) { names.Close(); }

void Makers::CloseEngine(engine::Engine& eng) { eng.Close(); }

base::Error run(const base::Context& ctx, std::shared_ptr<base::Logger> log, const Options& opts) {
  Makers make;
  return run(ctx, std::move(log), opts, make);
}

base::Error run(const base::Context& ctx, std::shared_ptr<base::Logger> log, const Options& opts, Makers& make) {
  if (opts.pathMode != "direct" && opts.pathMode != "relay" && opts.pathMode != "auto") {
    return base::Errorf("invalid --path-mode %q", opts.pathMode);
  }
  // The agent's health is read by the local status API through this slot.
  auto slot = std::make_shared<AgentSlot>();
  holdTrayQuitEvent(*log);

  // The helpers of the start-up end with ctx; they are joined on every way out.
  auto [helpers_ctx, stop_helpers] = base::WithCancel(ctx);
  std::vector<std::thread> helpers;
  struct Joiner {
    base::CancelFunc stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop_helpers, helpers};

  helpers.push_back(startLocalAPI(helpers_ctx, slot, log, base::Now(), opts));
  if (opts.waitForJoin) {
    if (waitForJoin(ctx, opts.stateDir, *log)) return {};
  }
  if (opts.manageFirewall) {
    helpers.emplace_back([c = helpers_ctx, &opts, log] { manageFirewall(c, opts.stateDir, opts.iface, *log); });
  }

  if (opts.dataplane != "kernel" && opts.dataplane != "userspace") {
    return base::Errorf("invalid --dataplane %q", opts.dataplane);
  }
  // The userspace collaborators live until run ends; the engine (device,
  // adapters and the overlay socket) is released last, after the agent's
  // relay session.
  agent::Deps deps;
  std::shared_ptr<overlaysock::Conn> conn;
  std::shared_ptr<engine::Engine> eng;
  struct EngineCloser {
    Makers& make;
    std::shared_ptr<engine::Engine>& eng;
    ~EngineCloser() {
      if (eng) make.CloseEngine(*eng);
    }
  } engine_closer{make, eng};
  // Declared after the engine's closer, so it runs first: the system rules
  // are reverted while the adapters still exist.
  std::shared_ptr<dns::Server> names;
  struct NamesCloser {
    Makers& make;
    std::shared_ptr<dns::Server>& names;
    ~NamesCloser() {
      if (names) make.CloseNames(*names);
    }
  } names_closer{make, names};
  if (opts.dataplane == "userspace") {
    conn = make.NewConn([log](const std::string& line) { log->Print(line); });
    // Every adapter answers queries to its resolver address itself.
    std::shared_ptr<dns::Resolver> resolver;
    if (opts.dns) resolver = dns::NewResolver();
    engine::Options eo;
    eo.Interface = opts.iface;
    eo.ListenPort = static_cast<int>(opts.listenPort);
    eo.StateDir = opts.stateDir;
    eo.UAPI = true;
    eo.Logger = log;
    eo.NewBind = [conn]() -> std::shared_ptr<platform::Bind> { return conn; };
    if (resolver) {
      eo.WrapTUN = [resolver](std::unique_ptr<platform::Tun> tun) { return dns::Wrap(std::move(tun), resolver); };
    }
    eng = make.NewEngine(std::move(eo));
    if (resolver) {
      // The system is told to send the overlay's names there, routed into
      // each network's adapter through the engine's own route hooks.
      std::weak_ptr<engine::Engine> weak = eng;
      auto route = [weak](const std::string& adapter, const std::string& prefix) {
        auto e = weak.lock();
        return e ? e->RouteTo(adapter, prefix) : base::Error::New("the engine is gone");
      };
      auto unroute = [weak](const std::string& adapter, const std::string& prefix) {
        auto e = weak.lock();
        return e ? e->UnrouteFrom(adapter, prefix) : base::Error();
      };
      names = make.NewServer(resolver, dns::NewOSConfig(route, unroute), log);
      deps.Names = names;
    }
    deps.Dataplane = eng;
    deps.NewRelay = make.NewRelays(conn);
    deps.Netcheck = [conn, &make](const netcheck::Options& o) { return make.Netcheck(*conn, o); };
  }
  agent::Config cfg;
  cfg.StateDir = opts.stateDir;
  cfg.Interface = opts.iface;
  cfg.ListenPort = static_cast<int>(opts.listenPort);
  cfg.AdvertiseEndpoint = opts.advertiseEndpoint;
  cfg.PathMode = opts.pathMode;
  cfg.ProbeEvery = opts.probeEvery;
  cfg.Version = base::kVersion;
  cfg.Router = opts.router;
  cfg.AdvertiseRoutes = opts.advertiseRoutes;
  cfg.AdvertiseNAT = opts.advertiseNAT;
  cfg.AcceptRoutes = opts.acceptRoutes;
  auto made = make.NewAgent(log, cfg, std::move(deps));
  if (!made.ok()) return made.error();
  std::shared_ptr<agent::Agent> ag = std::move(made).value();
  if (conn) {
    // A changed NAT mapping forces a net check at once. The hook holds the
    // agent weakly: the socket outlives it.
    conn->SetMappingChangeHook([weak = std::weak_ptr<agent::Agent>(ag)] {
      if (auto a = weak.lock()) a->Wake(true);
    });
  }
  slot->set(ag);

  base::Error err = runAgent(
      ctx, [&](const base::Context& c) { return ag->Run(c, opts.syncEvery); }, opts.waitForJoin, *log);
  const bool stopped = !err || ctx.Done();
  // An orderly stop says so before it releases anything: the agent's relay
  // here, then the name server and the engine (their closers).
  if (stopped) log->Print("shutting down");
  ag->Close();
  if (conn) conn->SetMappingChangeHook({});
  return stopped ? base::Error() : err;
}

int NodeMain(const std::vector<std::string>& args) {
  if (!args.empty() &&
      (args[0] == "windows-setup" || args[0] == "windows-teardown" || args[0] == "windows-stop-tray")) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "windows-setup") return windowsSetup(rest, std::cout);
    if (args[0] == "windows-teardown") return windowsTeardown(rest, std::cout);
    return windowsStopTray(rest, std::cout);
  }

  EnvFunc env = [](const std::string& name) { return platform::Getenv(name); };
  Options opts;
  base::FlagSet fs("cwent-node");
  DefineFlags(fs, opts, env, node::DefaultStateDir());
  if (auto err = fs.Parse(args)) return err.Is(base::kErrHelp) ? 0 : 2;

  if (opts.version) {
    std::printf("cwent-node %s\n", base::kVersion);
    return 0;
  }
  // The interface name reaches command lines, file names and name rules.
  if (!dataplane::ValidInterfaceName(opts.iface)) {
    std::fprintf(stderr, "invalid value %s for flag -interface: use %s\n", base::Quote(opts.iface).c_str(),
                 dataplane::kInterfaceNameRule);
    return 2;
  }

  // A service hears its stop requests from the service manager alone: the
  // console's events (a log-off among them) must not end it.
  const bool service = platform::RunningAsService();
  // A console's stop requests are caught from here on, so one that comes
  // during the start-up still ends the node in order.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<platform::SignalCanceller> signals;
  if (!service) signals.emplace(cancel);

  if (auto err = node::LockStateDir(opts.stateDir)) {
    std::fprintf(stderr, "cwent-node: create state dir: %s\n", err.message().c_str());
    // The system directory holds the device's keys and token: never run on
    // one that others may control.
    auto sys = node::SystemStateDir();
    if (sys.ok() && platform::PathsEqualFold(*sys, opts.stateDir)) return 1;
  }

  std::shared_ptr<base::LogSink> sink = base::StdoutSink();
  std::shared_ptr<base::RotatingFile> file;
  std::string log_file = opts.logFile;
  if (service && log_file.empty()) log_file = platform::JoinPath(opts.stateDir, kServiceLogName);
  if (!log_file.empty()) {
    auto f = base::OpenRotatingFile(log_file, base::kLogFileLimit);
    if (!f.ok()) {
      fatalLine(base::Sprintf("cwent-node: open log file: %v", f.error()));
      return 1;
    }
    file = *f;
    sink = file;
  }
  auto log = std::make_shared<base::Logger>("cwent-node ", sink);

  int code = 0;
  if (service) {
    bool left_running = false;
    base::Error err = runWindowsService(
        log, [log, &opts](const base::Context& c) { return run(c, log, opts); }, &left_running);
    if (err) {
      log->Printf("service: %v", err);
      code = 1;
    }
    // The service already reported stopped; a node that did not stop in
    // time is not waited for, nor are exit handlers run beneath it.
    if (left_running) std::_Exit(code);
  } else if (auto err = run(ctx, log, opts)) {
    log->Print(err.message());
    code = 1;
  }
  cancel();
  if (file) file->Close();
  // A console close, log-off or shut-down has held the process for this
  // stop; the system ends it once the handler is let go.
  signals.reset();
  return code;
}

}  // namespace cwent::nodecmd
