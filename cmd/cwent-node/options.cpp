/*
 * Binds each command-line flag to a field of Options and lets environment variables supply some of
 * the defaults. The environment is read once, while the flags are defined, so a flag found by the
 * later parse replaces the environment's value. Mode names, addresses and route prefixes are
 * stored as they were given, without a check here. Only the advertised routes are taken apart,
 * into a list that grows with each use of the flag.
 */
#include "options.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "platform/local_api.h"

namespace cwent::nodecmd {
namespace {

// Copies the trimmed part into a string of its own, so a piece does not depend on the argument it
// was cut from.
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// "  Yes " becomes "yes" and gives true. Any other text, such as "on", and an unset variable give
// false.
bool envBool(const EnvFunc& env, const std::string& name) {
  std::string v = base::ToLowerASCII(base::TrimSpace(env(name)));
  return v == "1" || v == "yes" || v == "true";
}

std::string DefaultLocalAPI() { return platform::DefaultLocalAPIPath(); }

// fs keeps pointers into o, and the routes callback refers to it, so o has to stay in place until
// parsing is done. env is needed only during this call.
void DefineFlags(base::FlagSet& fs, Options& o, const EnvFunc& env, const std::string& default_state_dir) {
  // A variable that is set but empty counts as unset, so an empty CWENT_PATH_MODE still gives
  // "direct".
  auto envOr = [&](const char* name, const char* def) {
    std::string v = env(name);
    return v.empty() ? std::string(def) : v;
  };
  fs.StringVar(&o.stateDir, "state-dir", default_state_dir, "Corwent node state directory");
  fs.StringVar(&o.iface, "interface", "cwent0", "WireGuard interface name");
  // The last two arguments are the accepted range, both ends included; 65536 is refused while
  // parsing.
  fs.IntVar(&o.listenPort, "listen-port", 51821, "WireGuard UDP listen port", 0, 65535);
  fs.StringVar(&o.advertiseEndpoint, "advertise-endpoint", env("CWENT_ADVERTISE_ENDPOINT"),
               "public WireGuard endpoint host:port");
  fs.DurationVar(&o.syncEvery, "sync-interval", base::Duration::Seconds(10),
                 "control/data-plane reconciliation interval");
  fs.StringVar(&o.pathMode, "path-mode", envOr("CWENT_PATH_MODE", "direct"), "path mode: direct, relay, or auto");
  fs.DurationVar(&o.probeEvery, "path-probe-interval", base::Duration::Seconds(30),
                 "auto mode active path probe interval");
  fs.StringVar(&o.dataplane, "dataplane", envOr("CWENT_DATAPLANE", "userspace"),
               "WireGuard dataplane: kernel or userspace");
  fs.BoolVar(&o.router, "router", envBool(env, "CWENT_ROUTER"),
             "route this device's approved LAN routes, only those inside its --advertise-routes; Linux only");
  fs.Func("advertise-routes",
          "comma-separated LAN prefixes to offer, approved in the panel (\"<network-id>=prefix\" for one network); "
          "implies --router",
          [&o](std::string_view v) -> base::Error {
            // The <= allows for a trailing comma: for "a," the last turn starts at 2, the size,
            // finds no comma, gets an empty piece and stops.
            size_t start = 0;
            while (start <= v.size()) {
              size_t comma = v.find(',', start);
              std::string piece = trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
              if (!piece.empty()) o.advertiseRoutes.push_back(piece);
              if (comma == std::string_view::npos) break;
              start = comma + 1;
            }
            return {};
          });
  fs.BoolVar(&o.advertiseNAT, "advertise-routes-nat", true,
             "masquerade overlay traffic into the advertised LANs, so they need no return route");
  fs.StringVar(&o.acceptRoutes, "accept-routes", envOr("CWENT_ACCEPT_ROUTES", "private"),
               "which LAN routes of other devices to take: private (10/8, 172.16/12, 192.168/16, 100.64/10), all "
               "(public prefixes too) or none; never one wider than /8 or over this device's networks, LANs, "
               "control or relay");
  // The temporary string from DefaultLocalAPI() lives until the end of this statement, so the
  // pointer taken from it is valid throughout the call.
  fs.StringVar(&o.localAPI, "local-api", envOr("CWENT_LOCAL_API", DefaultLocalAPI().c_str()),
               "local read-only status API (named pipe on Windows, unix socket elsewhere) for the tray and `cwent "
               "status --local`; \"off\" disables it");
  fs.BoolVar(&o.waitForJoin, "wait-for-join", envBool(env, "CWENT_WAIT_FOR_JOIN"),
             "stay up instead of exiting: wait for cwent join if the device hasn't joined yet (serving the local "
             "API), and retry a failed first sync; for installers that start the service first");
  fs.BoolVar(&o.manageFirewall, "manage-firewall", envBool(env, "CWENT_MANAGE_FIREWALL"),
             "Windows: keep an inbound ICMPv4 echo rule for this device's overlay addresses (the peers' path checks "
             "ping them)");
  // Only the exact text "false" switches the names off from the environment.
  fs.BoolVar(&o.dns, "dns", env("CWENT_DNS") != "false",
             "answer device names (<device>.<network>.cwent.internal.) inside the tunnel and point the system at "
             "them for those names only (Linux: systemd-resolved); userspace dataplane only");
  fs.StringVar(&o.logFile, "log-file", env("CWENT_LOG_FILE"),
               "write the log to this file (rotated at 10 MB, one old file kept) instead of stdout; a Windows "
               "service defaults to <state-dir>\\cwent-node.log");
  fs.BoolVar(&o.version, "version", false, "print version");
}

}  // namespace cwent::nodecmd
