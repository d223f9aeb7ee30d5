#include "node_main.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "agent/agent.h"
#include "base/format.h"
#include "base/version.h"
#include "dataplane/kernel.h"
#include "node/state.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace cwent::nodecmd {
namespace {

std::string nodeJSONPath(const std::string& dir) { return platform::JoinPath(dir, "node.json"); }

// Install-time sub-commands keep their stand-in behaviour where the
// operating system has no form of them yet.
int installCommand(const std::string& name) {
  if (name == "windows-setup") {
    std::printf("windows-setup: Windows only\n");
    return 2;
  }
  if (name == "windows-stop-tray") std::printf("windows-stop-tray: Windows only\n");
  return 0;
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

base::Error run(const base::Context& ctx, std::shared_ptr<base::Logger> log, const Options& opts) {
  if (opts.pathMode != "direct" && opts.pathMode != "relay" && opts.pathMode != "auto") {
    return base::Errorf("invalid --path-mode %q", opts.pathMode);
  }
  // The agent's health is read by the local status API through this slot.
  auto agent_ref = std::make_shared<std::atomic<agent::Agent*>>(nullptr);

  if (opts.localAPI != "" && opts.localAPI != "off") {
    log->Printf("local API: not serving at %s: %v", opts.localAPI,
                base::Error::New("the local status API is not built yet"));
  }
  if (opts.waitForJoin) {
    if (waitForJoin(ctx, opts.stateDir, *log)) return {};
  }
  if (opts.manageFirewall) log->Print("firewall: --manage-firewall is for Windows only; ignored");

  if (opts.dataplane != "kernel" && opts.dataplane != "userspace") {
    return base::Errorf("invalid --dataplane %q", opts.dataplane);
  }
  if (opts.dataplane == "userspace") {
    return base::Error::New("the userspace dataplane is not built yet; run with --dataplane kernel");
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
  auto made = agent::Agent::New(log, cfg, agent::Deps{});
  if (!made.ok()) return made.error();
  std::unique_ptr<agent::Agent> ag = std::move(made).value();
  agent_ref->store(ag.get());

  base::Error err = runAgent(
      ctx, [&](const base::Context& c) { return ag->Run(c, opts.syncEvery); }, opts.waitForJoin, *log);
  agent_ref->store(nullptr);
  ag->Close();
  if (err && !ctx.Done()) return err;
  log->Print("shutting down");
  return {};
}

int NodeMain(const std::vector<std::string>& args) {
  if (!args.empty() &&
      (args[0] == "windows-setup" || args[0] == "windows-teardown" || args[0] == "windows-stop-tray")) {
    return installCommand(args[0]);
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
  // The interface name reaches command lines and file names.
  if (!dataplane::ValidInterfaceName(opts.iface)) {
    std::fprintf(stderr, "invalid value %s for flag -interface: use 1 to 15 of A-Z a-z 0-9 _ = + . -\n",
                 base::Quote(opts.iface).c_str());
    return 2;
  }

  // Stop requests are caught from here on, so one that comes during the
  // start-up still ends the node in order.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::SignalCanceller signals(cancel);

  if (auto err = node::LockStateDir(opts.stateDir)) {
    std::fprintf(stderr, "cwent-node: create state dir: %s\n", err.message().c_str());
    // The system directory holds the device's keys and token: never run on
    // one that others may control.
    auto sys = node::SystemStateDir();
    if (sys.ok() && platform::PathsEqualFold(*sys, opts.stateDir)) return 1;
  }

  std::shared_ptr<base::LogSink> sink = base::StdoutSink();
  std::shared_ptr<base::RotatingFile> file;
  if (!opts.logFile.empty()) {
    auto f = base::OpenRotatingFile(opts.logFile, base::kLogFileLimit);
    if (!f.ok()) {
      fatalLine(base::Sprintf("cwent-node: open log file: %v", f.error()));
      return 1;
    }
    file = *f;
    sink = file;
  }
  auto log = std::make_shared<base::Logger>("cwent-node ", sink);

  int code = 0;
  if (auto err = run(ctx, log, opts)) {
    log->Print(err.message());
    code = 1;
  }
  cancel();
  if (file) file->Close();
  return code;
}

}  // namespace cwent::nodecmd
