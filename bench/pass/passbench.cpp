// cwent-passbench: the agent's reconcile pass, timed. It builds the agent as
// the node does for one state directory (the kernel dataplane with the
// default collaborators, or the userspace engine over the overlay socket with
// the net check), runs one first pass (the tunnel made, every peer new) and
// then steady passes (nothing changed), and prints one line per pass:
//   pass <n> <milliseconds> <error or "ok">
// and, while the device still stands, the peers `wg show` lists on it:
//   peers <count>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/flags.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "engine/engine.h"
#include "netcheck/netcheck.h"
#include "overlaysock/overlaysock.h"

namespace {

using namespace cwent;

int run(const std::vector<std::string>& args) {
  base::FlagSet fs("cwent-passbench");
  std::string state_dir, iface, dataplane, log_file;
  int64_t listen_port = 0, passes = 0;
  fs.StringVar(&state_dir, "state-dir", "", "node state directory (node.json)");
  fs.StringVar(&iface, "interface", "cwpb0", "WireGuard interface name");
  fs.IntVar(&listen_port, "listen-port", 51821, "WireGuard UDP listen port");
  fs.StringVar(&dataplane, "dataplane", "kernel", "kernel or userspace");
  fs.IntVar(&passes, "passes", 5, "steady passes after the first");
  fs.StringVar(&log_file, "log-file", "", "the agent's log (default: discarded)");
  if (auto err = fs.Parse(args)) return err.Is(base::kErrHelp) ? 0 : 2;
  if (state_dir.empty()) {
    std::fprintf(stderr, "cwent-passbench: --state-dir is required\n");
    return 2;
  }
  if (dataplane != "kernel" && dataplane != "userspace") {
    std::fprintf(stderr, "cwent-passbench: unknown dataplane %s\n", dataplane.c_str());
    return 2;
  }

  std::shared_ptr<base::Logger> log;
  std::shared_ptr<base::RotatingFile> file;
  if (!log_file.empty()) {
    auto f = base::OpenRotatingFile(log_file, base::kLogFileLimit);
    if (!f.ok()) {
      std::fprintf(stderr, "cwent-passbench: %s\n", f.error().message().c_str());
      return 1;
    }
    file = *f;
    log = std::make_shared<base::Logger>("cwent-passbench ", file);
  }

  agent::Config cfg;
  cfg.StateDir = state_dir;
  cfg.Interface = iface;
  cfg.ListenPort = static_cast<int>(listen_port);
  cfg.PathMode = "direct";
  cfg.ProbeEvery = base::Duration::Seconds(30);
  cfg.Version = base::kVersion;
  cfg.AcceptRoutes = "private";
  agent::Deps deps;
  std::shared_ptr<overlaysock::Conn> conn;
  std::shared_ptr<engine::Engine> eng;
  if (dataplane == "userspace") {
    // As the node builds it in direct mode: the engine on the overlay
    // socket, its adapter hooks the platform's defaults, the net check.
    conn = overlaysock::New([log](const std::string& line) {
      if (log) log->Print(line);
    });
    engine::Options eo;
    eo.Interface = iface;
    eo.ListenPort = static_cast<int>(listen_port);
    eo.StateDir = state_dir;
    eo.UAPI = true;
    eo.Logger = log;  // null: standard error
    eo.NewBind = [conn]() -> std::shared_ptr<platform::Bind> { return conn; };
    eng = engine::New(std::move(eo));
    deps.Dataplane = eng;
    deps.Netcheck = [conn](const netcheck::Options& o) { return netcheck::Run(*conn, o); };
  }
  auto made = agent::Agent::New(log, cfg, std::move(deps));
  if (!made.ok()) {
    std::fprintf(stderr, "cwent-passbench: %s\n", made.error().message().c_str());
    return 1;
  }
  auto& ag = **made;
  int failed = 0;
  for (int64_t i = 0; i <= passes; ++i) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = ag.Reconcile();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("pass %lld %.3f %s\n", static_cast<long long>(i), ms, err ? err.message().c_str() : "ok");
    std::fflush(stdout);
    if (err) ++failed;
  }
  base::ProcessOptions show;
  show.argv = {"wg", "show", iface, "peers"};
  show.timeout = base::Duration::Seconds(30);
  auto listed = base::Run(show);
  if (!listed.ok() || !listed->Success()) {
    std::fprintf(stderr, "cwent-passbench: wg show %s peers failed\n", iface.c_str());
    ++failed;
  } else {
    std::printf("peers %zu\n", base::Fields(listed->stdout_text).size());
  }
  ag.Close();
  if (eng) eng->Close();
  if (file) file->Close();
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
