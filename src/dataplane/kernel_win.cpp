// The Windows defaults of the kernel dataplane. Installing the tunnel service
// and its host routes is not built for Windows yet: those steps fail plainly
// instead of pretending.
#ifdef _WIN32

#include <thread>

#include "dataplane/kernel.h"

namespace cwent::dataplane {

const char* const kWgProgram = "wg.exe";
const char* const kTunnelProgram = "wireguard.exe";

KernelOps DefaultKernelOps() {
  KernelOps ops;
  ops.find_program = [](const std::string& name) -> base::Result<std::string> {
    return base::Error::New("locating " + name + ": the kernel dataplane is not built for Windows yet");
  };
  ops.run = [](const base::ProcessOptions& o) { return base::Run(o); };
  ops.install_tunnel = [](const KernelOps&, const std::string&, const std::string&, const std::string&) {
    return KernelOps::InstallResult{base::Error::New("installing the tunnel service is not built for Windows yet"), ""};
  };
  ops.ensure_route = [](const KernelOps&, const std::string&, const std::string&) {
    return base::Error::New("host routes are not built for Windows yet");
  };
  ops.sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds())); };
  ops.now = [] { return base::Monotonic::Now(); };
  return ops;
}

}  // namespace cwent::dataplane

#endif  // _WIN32
