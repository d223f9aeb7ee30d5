// The Windows defaults of the kernel dataplane: WireGuard for Windows'
// wg.exe and wireguard.exe, and Windows PowerShell for the host routes. The
// logic runs over a replaceable host, so it is built and checked everywhere;
// only DefaultKernelOps binds it to the running system.

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "dataplane/kernel.h"
#include "platform/system.h"

namespace cwent::dataplane {

#ifdef _WIN32
const char* const kWgProgram = "wg.exe";
const char* const kTunnelProgram = "wireguard.exe";
#endif

namespace {

// A hung tool must not stall the agent's loop for good.
constexpr base::Duration kProgramLimit = base::Duration::Seconds(60);

bool absoluteWindowsDir(std::string_view dir) {
  return (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
         (dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\');
}

std::string joinWindows(std::string dir, std::string_view name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + std::string(name);
}

// The search path first (absolute entries only: a relative one would make
// the working directory choose the program), then the installer's folder.
base::Result<std::string> findProgram(const WindowsHost& host, const std::string& program) {
  // As Windows finds a program: a bare name means its .exe.
  const std::string name = program.find('.') == std::string::npos ? program + ".exe" : program;
  std::string path = host.getenv("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string dir(base::TrimSpace(rest.substr(0, semi)));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!absoluteWindowsDir(dir)) continue;
    std::string candidate = joinWindows(dir, name);
    if (host.exists(candidate)) return candidate;
  }
  std::string program_files = host.getenv("ProgramFiles");
  if (!program_files.empty()) {
    std::string candidate = joinWindows(joinWindows(program_files, "WireGuard"), name);
    if (host.exists(candidate)) return candidate;
  }
  return base::Errorf("%s not found; install WireGuard for Windows", name);
}

struct Ran {
  base::Error err;     // the run's error or its exit status
  std::string output;  // both outputs together, trimmed
};

Ran runCombined(const base::Runner& run, std::vector<std::string> argv) {
  base::ProcessOptions po;
  po.argv = std::move(argv);
  po.combine_output = true;
  auto r = run(po);
  if (!r.ok()) {
    const auto* partial = r.error().As<base::ProcessResult>();
    return {r.error(), partial ? std::string(base::TrimSpace(partial->stdout_text)) : ""};
  }
  return {r->ExitError(), std::string(base::TrimSpace(r->stdout_text))};
}

}  // namespace

KernelOps WindowsKernelOps(WindowsHost host) {
  KernelOps ops;
  ops.find_program = [host](const std::string& name) { return findProgram(host, name); };
  ops.run = [run = host.run](const base::ProcessOptions& options) {
    base::ProcessOptions po = options;
    if (po.timeout == base::Duration()) po.timeout = kProgramLimit;
    return run(po);
  };
  // The tunnel service is named after the configuration file, which carries
  // the interface name.
  ops.install_tunnel = [](const KernelOps& o, const std::string& tunnel_program, const std::string&,
                          const std::string& config_path) {
    Ran r = runCombined(o.run, {tunnel_program, "/installtunnelservice", config_path});
    return KernelOps::InstallResult{r.err, r.output};
  };
  // The system's Windows PowerShell with one script; a start failure is the
  // Result's error, a failed run the Ran's.
  auto powershell = [system_dir = host.system_dir](const KernelOps& o,
                                                   const std::string& script) -> base::Result<Ran> {
    auto dir = system_dir();
    if (!dir.ok()) return base::Wrap("powershell.exe", dir.error());
    return runCombined(o.run, {joinWindows(*dir, "WindowsPowerShell\\v1.0\\powershell.exe"), "-NoProfile",
                               "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script});
  };
  ops.ensure_route = [powershell](const KernelOps& o, const std::string& iface,
                                  const std::string& prefix) -> base::Error {
    auto script = RouteScript(iface, prefix);
    if (!script.ok()) return script.error();
    auto r = powershell(o, *script);
    if (!r.ok()) return r.error();
    if (r->err) return base::Errorf("install route %s: %v: %s", prefix, r->err, r->output);
    return {};
  };
  ops.prune_routes = [powershell](const KernelOps& o, const std::string& iface,
                                  const std::set<std::string>& keep) -> base::Error {
    auto r = powershell(o, PruneRoutesScript(iface, keep));
    if (!r.ok()) return r.error();
    if (r->err) return base::Errorf("remove stale routes: %v: %s", r->err, r->output);
    return {};
  };
  ops.sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds())); };
  ops.now = [] { return base::Monotonic::Now(); };
  return ops;
}

#ifdef _WIN32
KernelOps DefaultKernelOps() {
  WindowsHost host;
  host.run = base::Run;
  host.getenv = platform::Getenv;
  host.exists = base::Exists;
  host.system_dir = base::SystemDirectory;
  return WindowsKernelOps(std::move(host));
}
#endif

}  // namespace cwent::dataplane
