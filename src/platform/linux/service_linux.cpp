// Linux has no service manager of the Windows kind: the node always runs as a
// console program there (a unit manager stops it with SIGTERM).

#include "platform/service.h"

namespace cwent::platform {

bool RunningAsService() { return false; }

base::Error RunService(const std::string&, ServiceProgram&) {
  return base::Error::New("the service manager is Windows-only");
}

base::Error SetServiceRecovery(const std::string&, const RecoveryActions&) {
  return base::Error::New("service recovery is Windows-only");
}

}  // namespace cwent::platform
