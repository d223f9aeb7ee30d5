#pragma once

// The system's service manager: whether this process was started as a
// service, running as one (status reports, control requests), and a
// service's recovery actions. Windows has them; on Linux the process is never
// a service and the operations say they are Windows-only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cwent::platform {

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };
enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  bool accepts_stop = false;  // stop and shutdown requests
  uint32_t wait_hint_ms = 0;
  uint32_t exit_code = 0;  // a Win32 exit code, with kStopped
  bool operator==(const ServiceStatus&) const = default;
};

// What a service program gives the service manager.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Runs the service to its end, passing its states to report; gives the
  // exit code that the stopped state carries.
  virtual uint32_t Execute(const std::function<void(const ServiceStatus&)>& report) = 0;
  // A request of the manager, on the manager's thread: returns at once.
  virtual void Control(ServiceControl request) = 0;
};

// Whether the service manager started this process as a service; false when
// that cannot be found out.
bool RunningAsService();

// Runs program as the service name until Execute returns, then reports the
// service stopped with its exit code. An error when the dispatcher cannot
// run (not started by the service manager; not Windows).
base::Error RunService(const std::string& name, ServiceProgram& program);

// What the service manager does when the service fails.
struct RecoveryActions {
  std::vector<base::Duration> restarts;  // restart after these delays, one per failure in a row
  base::Duration reset;                  // the failure count goes back to zero after this
  bool on_error_exit = false;            // also when the service stops by itself with an error
};

// Sets the recovery actions of the installed service name.
base::Error SetServiceRecovery(const std::string& name, const RecoveryActions& actions);

}  // namespace cwent::platform
