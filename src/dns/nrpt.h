#pragma once

// The Windows form of the system rules: one Name Resolution Policy Table rule
// per adapter naming its domains and reverse domains and the resolver
// address, the adapter's connection-specific suffix, and a cache flush, all
// set by PowerShell scripts. The scripts are plain text built here; only
// running them needs Windows.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "dns/server.h"

namespace cwent::dns {

// The product word that starts the comment of every rule the node owns.
inline constexpr std::string_view kRuleProduct = "Corwent";

// The text between single quotes when all of it matches ^[A-Za-z0-9 ._~-]+$;
// else "refusing %q in a PowerShell command". Nothing is ever escaped, so no
// script carries a quote, a semicolon or a variable from its inputs.
base::Result<std::string> psQuote(std::string_view text);

// Whether text is one or more of [A-Za-z0-9._~-], and a blank too when
// allow_blank: the names that may reach a system command.
bool safeName(std::string_view text, bool allow_blank);

// The script that replaces the adapter's rule by one for all its namespaces,
// sets its search suffix (when there is a domain) and flushes the cache.
base::Result<std::string> nrptApplyScript(const std::string& adapter, base::IPv4Addr resolver,
                                          const std::vector<std::string>& domains,
                                          const std::vector<std::string>& route_only);
base::Result<std::string> nrptRevertScript(const std::string& adapter);
// Removes the rules of every adapter that an earlier run left behind.
std::string nrptResetScript();

using PowerShellFunc = std::function<base::Error(const std::string& script)>;
using ProcessRunner = base::Runner;

// PowerShell runs at most this long.
inline constexpr base::Duration kPowerShellLimit = base::Duration::Seconds(30);

// Runs the script on the standard input of the PowerShell under the system
// directory. Errors: "powershell: %v: %s" (the run's error or exit status,
// the output trimmed).
base::Error runPowerShell(const std::string& system_dir, const std::string& script, const ProcessRunner& run);

// The platform's PowerShell: Windows only; elsewhere "powershell is Windows-only".
base::Error powershell(const std::string& script);

class NRPT : public OSConfig, public Resetter, public Noter {
 public:
  NRPT(RouteFunc route, RouteFunc unroute, PowerShellFunc ps);

  base::Error Apply(const std::string& adapter, base::IPv4Addr resolver, const std::vector<std::string>& domains,
                    const std::vector<std::string>& route_only) override;
  // Also takes the resolver's route out again (when an unroute hook is set).
  base::Error Revert(const std::string& adapter) override;
  base::Error Reset() override;
  std::string Note() const override { return "via NRPT"; }

 private:
  ResolverRoutes routes_;
  const PowerShellFunc ps_;
};

std::shared_ptr<NRPT> NewNRPT(RouteFunc route, RouteFunc unroute = {}, PowerShellFunc ps = powershell);

}  // namespace cwent::dns
