#pragma once

// The "kernel" dataplane: keeps one system WireGuard tunnel in step with the
// agent by running the WireGuard tools. On Windows those are wg.exe and
// wireguard.exe's tunnel service; on Linux wg and wireguard-go, with ip for
// the address and the host routes. Every operating-system step is a
// replaceable function value so the logic runs with any of them.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/time.h"
#include "dataplane/dataplane.h"

namespace cwent::dataplane {

// The tool that sets peers and shows the tunnel ("wg.exe" on Windows).
extern const char* const kWgProgram;
// The program that installs and runs the tunnel ("wireguard.exe" on Windows).
extern const char* const kTunnelProgram;

struct KernelOps {
  // Locates one of the two programs above (wireGuardExe).
  std::function<base::Result<std::string>(const std::string& name)> find_program;
  // Runs a program and waits for it.
  std::function<base::Result<base::ProcessResult>(const base::ProcessOptions&)> run;
  // Installs and starts the tunnel from its configuration file. Gives the
  // run error and the programs' combined output for the message.
  struct InstallResult {
    base::Error err;
    std::string output;
  };
  std::function<InstallResult(const KernelOps& ops, const std::string& tunnel_program, const std::string& iface,
                              const std::string& config_path)>
      install_tunnel;
  // Makes sure the host route for prefix (address/length) exists on iface.
  std::function<base::Error(const KernelOps& ops, const std::string& iface, const std::string& prefix)>
      ensure_route;
  // Removes the host routes on iface that ensure_route made (its /32 routes
  // of metric 5) whose prefix is not in keep, those a node that ended
  // without cleaning up left behind included.
  std::function<base::Error(const KernelOps& ops, const std::string& iface, const std::set<std::string>& keep)>
      prune_routes;
  std::function<void(base::Duration)> sleep;
  std::function<base::Monotonic()> now;
};

// The platform's defaults for every field.
KernelOps DefaultKernelOps();

// What the Windows defaults need from the system: starting programs, the
// environment, whether a file exists and the system directory. Replaceable,
// so the searches and command lines are checked on any platform.
struct WindowsHost {
  base::Runner run;
  std::function<std::string(const std::string& name)> getenv;
  std::function<bool(const std::string& path)> exists;
  std::function<base::Result<std::string>()> system_dir;
};

// The Windows defaults over host: WireGuard for Windows' programs found on
// the search path or under %ProgramFiles%\WireGuard ("%s not found; install
// WireGuard for Windows"), the tunnel installed by
// "wireguard.exe /installtunnelservice <config>", host routes added by
// RouteScript through the system's Windows PowerShell.
KernelOps WindowsKernelOps(WindowsHost host);

class WireGuard : public Dataplane {
 public:
  // log receives the peers a pass had to skip; null discards them.
  WireGuard(std::string interface, int listen_port, std::string state_dir, KernelOps ops = {},
            std::shared_ptr<base::Logger> log = nullptr);

  base::Result<std::string> Configure(const std::string& address) override;
  base::Result<std::string> PeerEndpoint(const std::string& public_key) override;
  base::Error ReconcilePeers(const std::vector<PeerConfig>& peers) override;
  base::Error SetPeerEndpoint(const std::string& public_key, const std::string& address,
                              const std::string& endpoint) override;

  struct KeyInfo {
    std::string path;
    std::string public_key;
  };
  // Makes sure wireguard.key exists; gives its path and the public key.
  base::Result<KeyInfo> EnsureKey();

  std::string keyPath() const;
  std::string configPath() const;

  const std::string& interface() const { return interface_; }
  int listen_port() const { return listen_port_; }

 private:
  base::Result<std::string> wgExe() const;
  base::Error runPeerCommand(const std::string& wg, const std::string& public_key, const std::string& address,
                             const std::string& endpoint, const std::string& what);
  // Logs a skipped peer's error the first time its text is seen.
  void logSkipped(const base::Error& err);

  std::string interface_;
  int listen_port_;
  std::string state_dir_;
  KernelOps ops_;
  std::shared_ptr<base::Logger> log_;
  // Texts already logged; bounded, since the control chooses them.
  std::set<std::string> skipped_;
  // The last "wg show <iface> endpoints" output: the PeerEndpoint calls of
  // one pass share one program run. It serves for a second and until this
  // value sets peers; shared by the copies of this value.
  struct endpointsSnapshot {
    std::mutex mu;
    bool valid = false;
    base::Monotonic at;
    std::string output;
  };
  std::shared_ptr<endpointsSnapshot> snapshot_ = std::make_shared<endpointsSnapshot>();
  void forgetSnapshot();
};

// A published endpoint as the tools are given it: blank, "roaming" (any case)
// and empty mean none (""); anything else must be an IPv4 address and a port
// 1..65535, given back in canonical form. Nothing is ever resolved, so a host
// name cannot stall a pass. Error: "endpoint %q is not an IPv4 address and
// port".
base::Result<std::string> ParsePeerEndpoint(const std::string& endpoint);

// Whether text is a WireGuard public key: standard base64 with padding of
// exactly 32 bytes.
bool ValidPeerKey(const std::string& text);

// The first 6 bytes of SHA-256 over the key text, as 12 lower-case hex digits.
std::string PublicKeyFingerprint(const std::string& public_key);

// The configuration file text for the tunnel (CRLF lines).
std::string TunnelConfigText(const std::string& private_key, const std::string& address, int listen_port);

// The PowerShell script that adds an on-link route with metric 5 for prefix
// on the interface unless one exists (the Windows host route).
base::Result<std::string> RouteScript(const std::string& iface, const std::string& prefix);

// The PowerShell script that removes the host routes RouteScript adds on the
// interface (/32, metric 5) for every prefix not in keep.
std::string PruneRoutesScript(const std::string& iface, const std::set<std::string>& keep);

// The metric of the host routes the kernel dataplane adds; it tells them from
// routes others made on the interface.
inline constexpr int kHostRouteMetric = 5;

// Whether an interface name is safe to hand to the tools, to use in a file
// name and in the system's name-resolution rules (PowerShell's quoting,
// resolvectl's link argument): 1 to 15 of [A-Za-z0-9_.-], not beginning with
// "-", not "." or "..". kInterfaceNameRule says so to a person.
bool ValidInterfaceName(const std::string& name);
inline constexpr const char* kInterfaceNameRule = "1 to 15 of A-Z a-z 0-9 _ . - (not beginning with -)";

}  // namespace cwent::dataplane
