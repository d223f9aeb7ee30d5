/*
 * Looks the system directory up anew for every line, and turns a failed lookup, a failed start and
 * a bad exit status into the one error the caller gets.
 */
#include "base/format.h"
#include "platform/firewall.h"

namespace cwent::platform {

FirewallRunner NetshRunner(std::function<base::Result<std::string>()> system_dir, base::ProcessRunner run) {
  return [system_dir = std::move(system_dir), run = std::move(run)](const std::string& line) -> base::Error {
    base::Result<std::string> dir = system_dir();
    if (!dir.ok()) return dir.error();
    base::ProcessOptions po;
    // The Windows form of the path whatever the host's separator.
    po.argv = {dir.value() + "\\netsh.exe"};
    // Kept apart from argv, so quotes inside the line are not escaped again.
    po.raw_arguments = line;
    base::Result<base::ProcessResult> r = run(po);
    if (!r.ok()) return r.error();
    return r->ExitError();
  };
}

}  // namespace cwent::platform
