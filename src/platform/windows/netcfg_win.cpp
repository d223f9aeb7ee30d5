// The adapter hooks over Wintun and IP Helper come with the userspace
// engine's Windows half. Until then each hook says so instead of pretending
// the adapter was configured; the adapter-name rule is already the Windows one.

#include "base/format.h"
#include "platform/netcfg.h"
#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

base::Error notBuilt(const char* what) { return base::Errorf("%s: not built for Windows yet", what); }

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTUN(std::string_view, int) { return notBuilt("wintun adapter"); }

base::Error ConfigureIPv4(const std::string&, const std::string&, int) { return notBuilt("adapter address"); }

base::Error AddRoute(const std::string&, const std::string&) { return notBuilt("adapter route"); }

base::Error DelRoute(const std::string&, const std::string&) { return notBuilt("adapter route"); }

base::Result<std::string> RouteIface(const std::string&) { return notBuilt("route interface"); }

base::Result<std::string> AdapterName(const std::string& base_name, int index) {
  if (base_name.empty()) return base::Error::New("adapter name is empty");
  if (index < 0) return base::Errorf("adapter index %d is negative", index);
  return index == 0 ? base_name : base::Sprintf("%s %d", base_name, index + 1);
}

}  // namespace cwent::platform
