// The service control manager: detection (the parent process is the
// manager's services.exe), the dispatcher with its control handler and
// status reports, and the recovery actions of an installed service.

#include "platform/windows/service_win.h"

#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "base/format.h"
#include "platform/system.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace windows_internal {

SERVICE_STATUS ToWin32Status(const ServiceStatus& status, DWORD checkpoint) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (status.state) {
    case ServiceState::kStartPending:
      st.dwCurrentState = SERVICE_START_PENDING;
      break;
    case ServiceState::kRunning:
      st.dwCurrentState = SERVICE_RUNNING;
      break;
    case ServiceState::kStopPending:
      st.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case ServiceState::kStopped:
      st.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  st.dwControlsAccepted = status.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = status.exit_code;
  st.dwServiceSpecificExitCode = 0;
  st.dwCheckPoint = checkpoint;
  st.dwWaitHint = status.wait_hint_ms;
  return st;
}

ServiceControl FromWin32Control(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return ServiceControl::kStop;
    case SERVICE_CONTROL_SHUTDOWN:
      return ServiceControl::kShutdown;
    case SERVICE_CONTROL_INTERROGATE:
      return ServiceControl::kInterrogate;
    default:
      return ServiceControl::kOther;
  }
}

std::unique_ptr<FailureActions> MakeFailureActions(const RecoveryActions& recovery) {
  auto fa = std::make_unique<FailureActions>();
  for (base::Duration d : recovery.restarts) {
    fa->actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(d.milliseconds())});
  }
  fa->config.dwResetPeriod = static_cast<DWORD>(recovery.reset.seconds());
  fa->config.lpRebootMsg = nullptr;
  fa->config.lpCommand = nullptr;
  fa->config.cActions = static_cast<DWORD>(fa->actions.size());
  fa->config.lpsaActions = fa->actions.empty() ? nullptr : fa->actions.data();
  fa->flag.fFailureActionsOnNonCrashFailures = recovery.on_error_exit ? TRUE : FALSE;
  return fa;
}

bool IsServiceManagerImage(std::string_view image, std::string_view system_dir) {
  return !image.empty() && !system_dir.empty() && PathsEqualFold(image, JoinPath(system_dir, "services.exe"));
}

}  // namespace windows_internal

namespace {

using namespace windows_internal;

// A service manager handle, closed at the end of its scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

DWORD ParentProcessId() {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  }
  return 0;
}

// The one service this process runs: the dispatcher's entry points take no
// context of ours.
struct Running {
  std::wstring name;
  ServiceProgram* program = nullptr;
  base::Error err;
  bool started = false;  // the manager called ServiceMain
};
Running* g_running = nullptr;

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  ServiceControl request = FromWin32Control(control);
  static_cast<ServiceProgram*>(context)->Control(request);
  return request == ServiceControl::kOther ? ERROR_CALL_NOT_IMPLEMENTED : NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Running& r = *g_running;
  r.started = true;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(r.name.c_str(), ControlHandler, r.program);
  if (h == nullptr) {
    r.err = LastError("register the service control handler");
    return;
  }
  std::mutex mu;
  DWORD checkpoint = 0;
  auto report = [&](const ServiceStatus& s) {
    std::lock_guard lk(mu);
    bool pending = s.state == ServiceState::kStartPending || s.state == ServiceState::kStopPending;
    checkpoint = pending ? checkpoint + 1 : 0;
    SERVICE_STATUS st = ToWin32Status(s, checkpoint);
    SetServiceStatus(h, &st);
  };
  uint32_t code = r.program->Execute(report);
  report(ServiceStatus{ServiceState::kStopped, false, 0, code});
}

}  // namespace

bool RunningAsService() {
  DWORD parent = ParentProcessId();
  if (parent == 0) return false;
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!proc.valid()) return false;
  wchar_t buf[MAX_PATH * 4];
  DWORD len = static_cast<DWORD>(std::size(buf));
  if (!QueryFullProcessImageNameW(proc.get(), 0, buf, &len)) return false;
  base::Result<std::string> sys = SystemDirectory();
  return sys.ok() && IsServiceManagerImage(Narrow(std::wstring_view(buf, len)), *sys);
}

base::Error RunService(const std::string& name, ServiceProgram& program) {
  // A process the manager did not start gets the error Windows gives it; the
  // dispatcher itself may otherwise attach to another service being started
  // at that moment (seen under wine) and run this one in its place.
  if (!RunningAsService()) return CodeError("start the service dispatcher", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  Running r{Widen(name), &program, {}};
  g_running = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  g_running = nullptr;
  if (!ok) return CodeError("start the service dispatcher", code);
  // Nor is a dispatcher that came back without having run the service a success.
  if (!r.started) return base::Error::New("start the service dispatcher: the service manager did not start " + name);
  return r.err;
}

base::Error SetServiceRecovery(const std::string& name, const RecoveryActions& actions) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return LastError("connect to the service manager");
  // Restart actions need the right to start the service.
  ScHandle service(OpenServiceW(manager.get(), Widen(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (service.get() == nullptr) return LastError("open service");
  std::unique_ptr<FailureActions> fa = MakeFailureActions(actions);
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa->config)) {
    return LastError("set the failure actions");
  }
  if (actions.on_error_exit &&
      !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &fa->flag)) {
    return LastError("apply the failure actions to error exits");
  }
  return {};
}

}  // namespace cwent::platform
