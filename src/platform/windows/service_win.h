#pragma once

// The service manager's records behind platform/service.h, apart from the
// calls that hand them over, so their values are tested without a service.

#include <windows.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/service.h"

namespace cwent::platform::windows_internal {

// A status as SetServiceStatus takes it; checkpoint counts the reports of a
// pending state (zero otherwise).
SERVICE_STATUS ToWin32Status(const ServiceStatus& status, DWORD checkpoint);
// A control code of the service manager as the program sees it.
ServiceControl FromWin32Control(DWORD control);

// The two records of ChangeServiceConfig2W; config points into actions.
struct FailureActions {
  std::vector<SC_ACTION> actions;
  SERVICE_FAILURE_ACTIONSW config{};
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
};
std::unique_ptr<FailureActions> MakeFailureActions(const RecoveryActions& recovery);

// Whether image (a full program path) is the service manager's program in
// system_dir, ignoring letter case.
bool IsServiceManagerImage(std::string_view image, std::string_view system_dir);

}  // namespace cwent::platform::windows_internal
