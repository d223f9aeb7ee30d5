// The firewall rules through the system's netsh, given the rule's argument
// line as it is, without a window.

#include "base/process.h"
#include "platform/firewall.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {

FirewallRunner DefaultFirewallRunner() {
  return NetshRunner(windows_internal::SystemDirectory, [](const base::ProcessOptions& o) { return base::Run(o); });
}

}  // namespace cwent::platform
