#pragma once

// The Linux form of the system rules, through systemd-resolved's resolvectl:
// per adapter the resolver as its DNS server, the first domain as search and
// routing domain, the others and the reverse domains as routing-only
// domains, no default route (so no foreign name is ever sent to us), no
// LLMNR or mDNS on the link, and a cache flush.

#include <string>
#include <vector>

#include "dns/nrpt.h"
#include "dns/server.h"

namespace cwent::dns {

// Each resolvectl run is bounded by this.
inline constexpr base::Duration kResolvectlLimit = base::Duration::Seconds(10);

class Resolved : public OSConfig, public Noter {
 public:
  // program is resolvectl's path or its name in PATH.
  Resolved(RouteFunc route, RouteFunc unroute, ProcessRunner run, std::string program = "resolvectl");

  // Names outside [A-Za-z0-9._~-], or starting with "-", fail with
  // "refusing %q in a resolvectl command" before anything runs.
  base::Error Apply(const std::string& adapter, base::IPv4Addr resolver, const std::vector<std::string>& domains,
                    const std::vector<std::string>& route_only) override;
  // "resolvectl revert", a cache flush, and the resolver route taken out.
  base::Error Revert(const std::string& adapter) override;
  std::string Note() const override { return "via systemd-resolved"; }

 private:
  // One run: "resolvectl %s: %v" or "resolvectl %s: %v: %s" (verb, error, output).
  base::Error resolvectl(std::vector<std::string> args);

  ResolverRoutes routes_;
  const ProcessRunner run_;
  const std::string program_;
};

std::shared_ptr<Resolved> NewResolved(RouteFunc route, RouteFunc unroute = {}, ProcessRunner run = base::Run);

}  // namespace cwent::dns
