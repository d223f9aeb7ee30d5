// Named pipes behind the stream seam: the local status API (with its
// security descriptor on the server side and the owner check on the client
// side), the WireGuard text configuration pipe, and the unix-socket-style
// listeners of other callers, whose paths map to pipe names.

#include <windows.h>
#include <aclapi.h>
// The COM headers define "interface"; the seams use it as a plain name.
#undef interface

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "platform/http_common.h"
#include "platform/local_api.h"
#include "platform/peercred.h"
#include "platform/stream.h"
#include "platform/wgdev.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr char kLocalAPISddl[] = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// Only the system may configure a tunnel.
constexpr char kSystemOnlySddl[] = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Each direction buffers about what a local socket does, so a client may
// pipeline requests before it reads an answer; with no buffer every write
// would wait for the other end to read.
constexpr DWORD kPipeBufferBytes = 64 << 10;

bool IsPipeName(std::string_view path) {
  return path.size() > kPipePrefix.size() && http_internal::HasPrefixFold(path, kPipePrefix);
}

// The local status API is served and asked only at pipe names: another value
// names no protected place (anyone could take it first) or a file.
base::Error CheckLocalAPIPipe(std::string_view op, const std::string& path) {
  if (IsPipeName(path)) return {};
  return base::Errorf("%s %s: not a named pipe path (\\\\.\\pipe\\...)", std::string(op), path);
}

// A path of the unix-socket form turned into a pipe name; pipe names pass
// through as they are.
std::string PipeName(const std::string& path) {
  if (IsPipeName(path)) return path;
  std::string name(kPipePrefix);
  name += "cwent";
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (name.back() != '\\') name += '\\';
    } else if (c != ':') {
      name += c;
    }
  }
  return name;
}

base::Result<bool> enableRestore() {
  if (!ImpersonateSelf(SecurityImpersonation)) return LastError("impersonate self");
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE, &token)) {
    base::Error err = LastError("open thread token");
    RevertToSelf();
    return err;
  }
  Handle owned(token);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid)) {
    base::Error err = LastError("look up SeRestorePrivilege");
    RevertToSelf();
    return err;
  }
  BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  DWORD e = GetLastError();
  if (adjusted && e == ERROR_SUCCESS) return true;
  RevertToSelf();
  if (adjusted && e == ERROR_NOT_ALL_ASSIGNED) return false;
  return CodeError("enable SeRestorePrivilege", e);
}

void revertToSelf() { RevertToSelf(); }

DWORD MillisFrom(base::Duration d) {
  int64_t ms = (d.nanoseconds() + 999999) / 1000000;
  if (ms <= 0) return 0;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// One end of a connected pipe, opened for overlapped I/O so that deadlines
// and Close can end a blocked call.
class PipeStream : public Stream {
 public:
  explicit PipeStream(HANDLE h) : h_(h), closed_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeStream() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20));
    return Io(false, buf.data(), chunk, read_deadline_);
  }

  base::Error Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
      auto n = Io(true, const_cast<uint8_t*>(data.data() + done), chunk, write_deadline_);
      if (!n.ok()) return n.error();
      done += *n;
    }
    return {};
  }

  void SetReadDeadline(base::Duration from_now) override { SetDeadline(&read_deadline_, from_now); }
  void SetWriteDeadline(base::Duration from_now) override { SetDeadline(&write_deadline_, from_now); }

  base::Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    SetEvent(closed_ev_.get());
    cv_.wait(lk, [&] { return inflight_ == 0; });
    h_.Reset();
    return {};
  }

 private:
  void SetDeadline(std::optional<base::Monotonic>* at, base::Duration from_now) {
    std::lock_guard lk(mu_);
    if (from_now == base::Duration()) {
      at->reset();
    } else {
      *at = base::Monotonic::Now().Add(from_now);
    }
  }

  base::Result<size_t> Io(bool write, uint8_t* data, DWORD size, const std::optional<base::Monotonic>& deadline_ref) {
    std::optional<base::Monotonic> deadline;
    {
      std::lock_guard lk(mu_);
      if (closed_) return kErrClosed;
      ++inflight_;
      deadline = deadline_ref;
    }
    auto result = IoLocked(write, data, size, deadline);
    {
      std::lock_guard lk(mu_);
      if (--inflight_ == 0) cv_.notify_all();
    }
    return result;
  }

  base::Result<size_t> IoLocked(bool write, uint8_t* data, DWORD size, std::optional<base::Monotonic> deadline) {
    if (deadline && deadline->Since(base::Monotonic::Now()) <= base::Duration()) return kErrTimeout;
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD n = 0;
    BOOL ok = write ? WriteFile(h_.get(), data, size, &n, &ov) : ReadFile(h_.get(), data, size, &n, &ov);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && e == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ev.get(), closed_ev_.get()};
      DWORD ms = deadline ? MillisFrom(deadline->Since(base::Monotonic::Now())) : INFINITE;
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, ms);
      if (w != WAIT_OBJECT_0) CancelIoEx(h_.get(), &ov);
      ok = GetOverlappedResult(h_.get(), &ov, &n, TRUE);
      e = ok ? ERROR_SUCCESS : GetLastError();
      if (!ok && e == ERROR_OPERATION_ABORTED) return w == WAIT_OBJECT_0 + 1 ? kErrClosed : kErrTimeout;
    }
    if (!ok) {
      if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA) {
        return write ? base::Wrap("write", CodeError("pipe", e)) : base::Result<size_t>(kErrEOF);
      }
      return CodeError(write ? "write" : "read", e);
    }
    if (!write && n == 0) return kErrEOF;
    return static_cast<size_t>(n);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inflight_ = 0;
  bool closed_ = false;
  Handle h_;
  Handle closed_ev_;
  std::optional<base::Monotonic> read_deadline_;
  std::optional<base::Monotonic> write_deadline_;
};

// A pipe server: one instance always waits for the next client, so a
// client never finds the name missing between two accepts.
class PipeListener : public StreamListener {
 public:
  // note hears once that a descriptor naming an owner is applied without
  // the privilege that may take to succeed.
  static base::Result<std::unique_ptr<StreamListener>> Listen(
      const std::string& name, const std::string& sddl, const std::function<void(const std::string&)>& note = {}) {
    auto l = std::unique_ptr<PipeListener>(new PipeListener(name));
    if (base::Error err = l->sd_.Parse(sddl)) return err;
    l->sets_owner_ = sddl.rfind("O:", 0) == 0;
    l->note_ = note;
    auto inst = l->NewInstance(true);
    if (!inst.ok()) return inst.error();
    l->next_ = std::move(inst).value();
    return std::unique_ptr<StreamListener>(std::move(l));
  }

  ~PipeListener() override { Close(); }

  base::Result<std::unique_ptr<Stream>> Accept() override {
    std::unique_lock lk(mu_);
    if (closed_) return kErrClosed;
    if (accepting_) return base::Error::New("accept: another accept is in progress");
    // An instance lost to a failed creation is made again here.
    if (!next_.valid()) {
      auto inst = NewInstance(false);
      if (!inst.ok()) return inst.error();
      next_ = std::move(inst).value();
    }
    accepting_ = true;
    HANDLE pipe = next_.get();
    lk.unlock();
    DWORD e = Connect(pipe);
    // A client that opened and closed the pipe before this instance was
    // connected leaves it broken (ERROR_NO_DATA) until it is disconnected;
    // that is no failure of the server, so the instance waits again.
    while (e == ERROR_NO_DATA && DisconnectNamedPipe(pipe)) e = Connect(pipe);
    lk.lock();
    accepting_ = false;
    cv_.notify_all();
    if (closed_ || e == ERROR_OPERATION_ABORTED) return kErrClosed;
    if (e != ERROR_SUCCESS) {
      // The instance may be broken for good: the next accept waits on a
      // fresh one (made before the old one goes, so the name never lapses).
      auto inst = NewInstance(false);
      if (inst.ok()) next_ = std::move(inst).value();
      return CodeError("accept", e);
    }
    Handle connected = std::move(next_);
    auto inst = NewInstance(false);
    if (inst.ok()) next_ = std::move(inst).value();
    return std::unique_ptr<Stream>(std::make_unique<PipeStream>(connected.Release()));
  }

  base::Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    SetEvent(closed_ev_.get());
    cv_.wait(lk, [&] { return !accepting_; });
    next_.Reset();
    return {};
  }

  std::string Address() const override { return name_; }

 private:
  explicit PipeListener(std::string name) : name_(std::move(name)), closed_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  base::Result<Handle> NewInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd_.get(), FALSE};
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // An owner other than the maker needs SeRestorePrivilege, which an
    // elevated administrator holds disabled: enabled for this creation only.
    bool privileged = false;
    if (sets_owner_) {
      const TokenCalls& tc = ActiveTokenCalls();
      base::Result<bool> enabled = tc.EnableRestore();
      privileged = enabled.ok() && *enabled;
      if (!privileged && note_ && !noted_) {
        noted_ = true;
        note_(enabled.ok() ? base::Sprintf("local API: this process does not hold SeRestorePrivilege; the pipe %s may "
                                           "be refused its owner SYSTEM unless the node runs as SYSTEM",
                                           name_)
                           : base::Sprintf("local API: %v; the pipe %s may be refused its owner SYSTEM unless the node "
                                           "runs as SYSTEM",
                                           enabled.error(), name_));
      }
    }
    HANDLE h = CreateNamedPipeW(Widen(name_).c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &sa);
    DWORD created_err = GetLastError();
    if (privileged) ActiveTokenCalls().Revert();
    SetLastError(created_err);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      std::string op = base::Sprintf("listen pipe %s", name_);
      if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) return base::Errorf("%s: address already in use", op);
      return CodeError(op, e);
    }
    return Handle(h);
  }

  // ERROR_SUCCESS once a client is connected, ERROR_OPERATION_ABORTED after
  // Close, else the system's code.
  DWORD Connect(HANDLE pipe) {
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    if (ConnectNamedPipe(pipe, &ov)) return ERROR_SUCCESS;
    DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) return ERROR_SUCCESS;
    if (e != ERROR_IO_PENDING) return e;
    HANDLE waits[2] = {ev.get(), closed_ev_.get()};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
    DWORD n = 0;
    if (GetOverlappedResult(pipe, &ov, &n, TRUE)) return ERROR_SUCCESS;
    return GetLastError();
  }

  std::string name_;
  SecurityDescriptor sd_;
  bool sets_owner_ = false;
  std::function<void(const std::string&)> note_;
  bool noted_ = false;  // under mu_ after Listen
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool accepting_ = false;
  Handle next_;
  Handle closed_ev_;
};

base::Result<std::unique_ptr<Stream>> DialPipe(const std::string& name, bool check_owner, base::Duration timeout) {
  const std::string op = base::Sprintf("dial pipe %s", name);
  std::optional<base::Monotonic> deadline;
  if (timeout > base::Duration()) deadline = base::Monotonic::Now().Add(timeout);
  std::wstring wname = Widen(name);
  for (;;) {
    // Identification only: the server may learn who calls, never act as us.
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      Handle owned(h);
      if (check_owner && OwnerSid(h, SE_KERNEL_OBJECT) != "S-1-5-18") return CodeError(op, ERROR_ACCESS_DENIED);
      return std::unique_ptr<Stream>(std::make_unique<PipeStream>(owned.Release()));
    }
    DWORD e = GetLastError();
    if (e != ERROR_PIPE_BUSY) return CodeError(op, e);
    // Every instance is taken: wait for one, within the limit.
    DWORD ms = 1000;
    if (deadline) {
      base::Duration left = deadline->Since(base::Monotonic::Now());
      if (left <= base::Duration()) return base::Error::WithCause(op + ": i/o timeout", kErrTimeout);
      ms = std::min<DWORD>(ms, MillisFrom(left));
    }
    WaitNamedPipeW(wname.c_str(), ms);
  }
}

}  // namespace

namespace windows_internal {

TokenCalls SystemTokenCalls() { return TokenCalls{enableRestore, revertToSelf}; }

TokenCalls& ActiveTokenCalls() {
  static TokenCalls calls = SystemTokenCalls();
  return calls;
}

}  // namespace windows_internal

std::string DefaultLocalAPIPath() { return "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Corwent\\node"; }

base::Result<std::unique_ptr<StreamListener>> ListenLocalAPI(const std::string& path,
                                                             const std::function<void(const std::string&)>& note) {
  if (base::Error err = CheckLocalAPIPipe("listen pipe", path)) return err;
  return PipeListener::Listen(path, kLocalAPISddl, note);
}

base::Result<std::unique_ptr<Stream>> DialLocalAPI(const std::string& path, bool check_owner, base::Duration timeout) {
  if (base::Error err = CheckLocalAPIPipe("dial pipe", path)) return err;
  return DialPipe(path, check_owner, timeout);
}

base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path, uint32_t mode) {
  // The creator keeps full access (it may not be SYSTEM); interactive users
  // may connect when the mode lets others write.
  const char* sddl = (mode & 0022) != 0 ? "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;GRGW;;;IU)"
                                        : "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
  return PipeListener::Listen(PipeName(path), sddl);
}

base::Result<std::unique_ptr<Stream>> DialUnix(const std::string& path) {
  return DialPipe(PipeName(path), false, base::Duration());
}

base::Result<std::string> UAPIPath(std::string_view iface) {
  if (!IsValidInterfaceName(iface)) return base::Errorf("invalid interface name %q", std::string(iface));
  return "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\" + std::string(iface);
}

base::Result<std::unique_ptr<StreamListener>> ListenUAPI(std::string_view iface) {
  auto path = UAPIPath(iface);
  if (!path.ok()) return path.error();
  return PipeListener::Listen(*path, kSystemOnlySddl);
}

}  // namespace cwent::platform
