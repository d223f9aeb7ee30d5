// Linux defaults of the kernel dataplane: wireguard-go runs the tunnel in
// place of the Windows tunnel service, wg configures it, ip gives it its
// address and link state, rtnetlink its host routes.
#ifndef _WIN32

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/ipv4.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "dataplane/kernel.h"
#include "platform/netcfg.h"

namespace cwent::dataplane {

const char* const kWgProgram = "wg";
const char* const kTunnelProgram = "wireguard-go";

namespace {

// The started programs get a bound on their run time so a hung tool cannot
// stall the loop forever.
constexpr base::Duration kProgramLimit = base::Duration::Seconds(60);

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Result<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (base::Exists(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  const char* pf = std::getenv("ProgramFiles");
  if (pf && *pf) {
    std::string candidate = std::string(pf) + "/WireGuard/" + name;
    if (base::Exists(candidate)) return candidate;
  }
  return base::Errorf("%s not found; install wireguard-tools and wireguard-go", name);
}

base::Result<base::ProcessResult> runLimited(const base::ProcessOptions& options) {
  base::ProcessOptions po = options;
  if (po.timeout == base::Duration()) po.timeout = kProgramLimit;
  return base::Run(po);
}

struct Step {
  base::Error err;
  std::string output;
};

Step step(const KernelOps& ops, std::vector<std::string> argv, std::optional<std::string> in = {}) {
  base::ProcessOptions po;
  po.argv = std::move(argv);
  po.stdin_data = std::move(in);
  po.combine_output = true;
  auto r = ops.run(po);
  if (!r.ok()) return {r.error(), ""};
  return {r->ExitError(), trimmed(r->stdout_text)};
}

// The tunnel file's "Key = value" lines.
std::string confValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && trimmed(line.substr(0, eq)) == key) return trimmed(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

KernelOps::InstallResult installTunnel(const KernelOps& ops, const std::string& tunnel_program,
                                       const std::string& iface, const std::string& config_path) {
  auto conf = base::ReadFileNoFollow(config_path, 4096);
  if (!conf.ok()) return {conf.error(), ""};
  std::string key = confValue(*conf, "PrivateKey");
  std::string address = confValue(*conf, "Address");
  std::string port = confValue(*conf, "ListenPort");
  crypto::Wipe({reinterpret_cast<uint8_t*>(conf->data()), conf->size()});
  if (key.empty() || address.empty() || port.empty()) {
    return {base::Errorf("%s: incomplete tunnel configuration", config_path), ""};
  }
  auto wg = ops.find_program(kWgProgram);
  if (!wg.ok()) return {wg.error(), ""};

  // wireguard-go makes the interface and stays behind as a daemon, so the
  // tunnel outlives the node like the Windows tunnel service does.
  Step s = step(ops, {tunnel_program, iface});
  if (!s.err) {
    // The key travels on standard input, never on a command line.
    s = step(ops, {*wg, "set", iface, "listen-port", port, "private-key", "/dev/stdin"}, key + "\n");
  }
  crypto::Wipe({reinterpret_cast<uint8_t*>(key.data()), key.size()});
  if (!s.err) s = step(ops, {"ip", "-4", "address", "replace", address, "dev", iface});
  if (!s.err) s = step(ops, {"ip", "link", "set", "dev", iface, "up"});
  return {s.err, s.output};
}

// One rtnetlink request per route and pass, no program: an existing route
// answers "exists", a missing one (the tunnel made again) is added.
base::Error ensureRoute(const KernelOps&, const std::string& iface, const std::string& prefix) {
  auto p = base::IPv4Prefix::Parse(prefix);
  if (!p.ok()) return base::Errorf("install route %q: not an IPv4 prefix", prefix);
  if (auto err = platform::AddRouteMetric(iface, p->Masked().String(), kHostRouteMetric)) {
    return base::Wrap("install route", err);
  }
  return {};
}

base::Error pruneRoutes(const KernelOps&, const std::string& iface, const std::set<std::string>& keep) {
  auto routes = platform::AdapterRoutes(iface);
  if (!routes.ok()) return base::Wrap("remove stale routes", routes.error());
  std::set<std::string> kept;
  for (const auto& k : keep) {
    if (auto p = base::IPv4Prefix::Parse(k); p.ok()) kept.insert(p->Masked().String());
  }
  base::Error first;
  for (const auto& r : *routes) {
    std::string prefix = r.prefix.String();
    if (r.prefix.bits() != 32 || r.metric != kHostRouteMetric || kept.count(prefix)) continue;
    if (auto err = platform::DelRouteMetric(iface, prefix, kHostRouteMetric); err && !first) {
      first = base::Wrap("remove stale route", err);
    }
  }
  return first;
}

}  // namespace

KernelOps DefaultKernelOps() {
  KernelOps ops;
  ops.find_program = findProgram;
  ops.run = runLimited;
  ops.install_tunnel = installTunnel;
  ops.ensure_route = ensureRoute;
  ops.prune_routes = pruneRoutes;
  ops.sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds())); };
  ops.now = [] { return base::Monotonic::Now(); };
  return ops;
}

}  // namespace cwent::dataplane

#endif  // _WIN32
