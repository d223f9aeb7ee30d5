// The Windows form of base/process.h: CreateProcessW with the arguments
// quoted the way the C runtime splits them, no console window, pipes for the
// output, and a job object so that a time limit or a cancellation ends the
// program's children too.
#ifdef _WIN32

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/win32.h"

namespace cwent::base {
namespace {

using win32::Handle;
using win32::Narrow;
using win32::Widen;

// CreateProcessW reads the command line and the environment as NUL-terminated text, so a NUL
// inside a string would cut it short.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring* line, const std::wstring& arg) {
  // An empty argument must be quoted or it would vanish from the line. Backslashes alone need no
  // quotes, because they are literal unless a quote follows them.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  for (size_t i = 0;; ++i) {
    // Each run of backslashes is counted first and written only when the character after it is
    // known, since that decides how they are escaped.
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // The doubled run reads back as the backslashes themselves and the odd one escapes the
      // quote: one backslash and a quote become three backslashes and a quote.
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    *line += arg[i];
  }
  *line += L'"';
}

// The comparison is ordinal, so it does not depend on the user's locale.
bool EqualFoldW(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Looks name up the way the program will be found: with ".exe" when it has
// no extension, in PATH (the one it runs with); the working directory is
// never searched for a bare name.
std::optional<std::wstring> LookPath(const std::wstring& name, const std::wstring& path_env) {
  bool has_dir = name.find_first_of(L"/\\:") != std::wstring::npos;
  // The dot is searched from the last separator on, so one in a folder name does not count:
  // C:\a.b\prog has no extension and gets ".exe".
  bool has_ext = name.find(L'.', name.find_last_of(L"/\\:") == std::wstring::npos ? 0 : name.find_last_of(L"/\\:")) !=
                 std::wstring::npos;
  auto exists = [](const std::wstring& p) {
    DWORD attr = GetFileAttributesW(p.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
  };
  auto candidates = [&](const std::wstring& base) -> std::optional<std::wstring> {
    if (has_ext && exists(base)) return base;
    if (!has_ext && exists(base + L".exe")) return base + L".exe";
    return std::nullopt;
  };
  // A name with a directory part is tried only as given; a relative one is resolved against this
  // process's working directory.
  if (has_dir) return candidates(name);
  size_t start = 0;
  // After the last entry start is size() + 1, which ends the loop. An empty PATH gives one empty
  // entry, which the test for absolute directories drops.
  while (start <= path_env.size()) {
    size_t semi = path_env.find(L';', start);
    if (semi == std::wstring::npos) semi = path_env.size();
    std::wstring dir = path_env.substr(start, semi - start);
    start = semi + 1;
    // Only absolute directories ("C:\..." or "\\server\...").
    bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                    (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto found = candidates(dir + name)) return found;
  }
  return std::nullopt;
}

// Reads a pipe to its end into out, on a thread of its own.
std::thread Drain(HANDLE pipe, std::string* out) {
  // The thread borrows both the handle and the string: the caller must join it before closing the
  // pipe or touching out.
  return std::thread([pipe, out] {
    char buf[64 * 1024];
    for (;;) {
      DWORD n = 0;
      // Once all write ends are closed and the data is read, ReadFile fails; that is the normal
      // end here.
      if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return;
      out->append(buf, n);
    }
  });
}

// Both ends are created inheritable, then the flag is taken off the end this process keeps: the
// write end when the child reads, else the read end.
Error MakePipe(Handle* r, Handle* w, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE hr = nullptr, hw = nullptr;
  if (!CreatePipe(&hr, &hw, &sa, 0)) return win32::CodeError("exec: pipe", GetLastError());
  r->Reset(hr);
  w->Reset(hw);
  // Only the child's end is inherited.
  SetHandleInformation(child_reads ? hw : hr, HANDLE_FLAG_INHERIT, 0);
  return Error();
}

}  // namespace

Result<std::string> SystemDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // On success the call returns the length without the terminator, so a value of MAX_PATH or more
  // means that the buffer was too small.
  if (n == 0 || n >= MAX_PATH) return win32::CodeError("system directory", GetLastError());
  return Narrow(std::wstring_view(dir, n));
}

// Run reports a program that ended with a non-zero status as a success; callers who count that as
// a failure ask here.
Error ProcessResult::ExitError() const {
  if (signal != 0) return Errorf("signal: %d", signal);
  if (exit_code != 0) return Errorf("exit status %d", exit_code);
  return Error();
}

// Builds the environment first, because its PATH decides which program is found, then the command
// line, the pipes and the job. The program starts suspended, threads serve its pipes while this
// thread waits for exit, limit or cancellation, and the job is closed before those threads are
// joined.
Result<ProcessResult> Run(const ProcessOptions& options) {
  std::wstring line;
  std::wstring application;
  std::string shown;  // the program as messages name it
  for (const auto& [k, v] : options.env) {
    // An '=' in a name would move the border between name and value. The message quotes the name
    // only, not the value.
    if (k.empty() || k.find('=') != std::string::npos || HasNul(k) || HasNul(v)) {
      return Errorf("exec: invalid environment variable %q", k);
    }
  }
  // The environment: ours, with the additions replacing variables of the
  // same name (names compare without case on Windows).
  std::vector<std::wstring> env_strings;
  std::wstring path_env;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a row of NUL-terminated strings closed by an empty one.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring_view kv(e);
      size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      std::wstring_view key = kv.substr(0, eq);
      bool replaced = false;
      for (const auto& add : options.env) replaced = replaced || EqualFoldW(Widen(add.first), key);
      if (!replaced) env_strings.emplace_back(kv);
      if (!replaced && EqualFoldW(key, L"PATH") && eq != std::wstring_view::npos) path_env = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (size_t i = 0; i < options.env.size(); ++i) {
    const auto& [k, v] = options.env[i];
    bool later = false;
    // Of additions with the same name the last one wins: from A=1, B=2, a=3 the first is skipped
    // and B=2, a=3 remain.
    for (size_t j = i + 1; j < options.env.size(); ++j) later = later || EqualFoldW(Widen(options.env[j].first), Widen(k));
    if (later) continue;
    env_strings.push_back(Widen(k) + L"=" + Widen(v));
    if (EqualFoldW(Widen(k), L"PATH")) path_env = Widen(v);
  }

  if (!options.argv.empty()) {
    if (!options.command_line.empty()) return Errorf("exec: both an argument list and a command line given");
    for (const auto& a : options.argv) {
      if (HasNul(a)) return Errorf("exec: %q: argument contains a NUL byte", options.argv[0]);
    }
    shown = options.argv[0];
    auto found = LookPath(Widen(options.argv[0]), path_env);
    if (!found) return Errorf("exec: %q: executable file not found in %%PATH%%", options.argv[0]);
    // CreateProcessW gets this resolved path and so does no search of its own, while the program
    // still sees argv[0] as the caller wrote it.
    application = *found;
    if (!options.raw_arguments.empty()) {
      if (options.argv.size() != 1) return Errorf("exec: %q: a raw argument text needs the program alone", shown);
      if (HasNul(options.raw_arguments)) return Errorf("exec: %q: argument contains a NUL byte", shown);
      // The name is put between plain quotes below, and a quote inside it would end them early.
      if (shown.find('"') != std::string::npos) return Errorf("exec: %q: the program path cannot be quoted", shown);
      line = L"\"" + Widen(shown) + L"\" " + Widen(options.raw_arguments);
    } else {
      for (size_t i = 0; i < options.argv.size(); ++i) {
        if (i > 0) line += L' ';
        AppendQuoted(&line, Widen(options.argv[i]));
      }
    }
  } else if (!options.command_line.empty()) {
    if (!options.raw_arguments.empty()) return Errorf("exec: a raw argument text needs the program in argv");
    if (HasNul(options.command_line)) return Errorf("exec: command line contains a NUL byte");
    // The raw text goes to the command interpreter as it is.
    wchar_t system_dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return win32::CodeError("exec: system directory", GetLastError());
    // The full path keeps PATH and the working directory out of the choice of interpreter.
    application = std::wstring(system_dir, n) + L"\\cmd.exe";
    shown = "cmd.exe";
    // With /s, cmd strips just the first and the last quote, so "echo "a b"" runs echo "a b". /d
    // skips AutoRun commands.
    line = L"cmd.exe /d /s /c \"" + Widen(options.command_line) + L"\"";
  } else {
    return Errorf("exec: no command");
  }
  if (options.ctx.Done()) return options.ctx.Err();

  std::wstring env_block;
  for (const auto& e : env_strings) {
    env_block += e;
    env_block += L'\0';
  }
  // Each entry has its own NUL and one more closes the block: A=1, NUL, B=2, NUL, NUL.
  env_block += L'\0';

  Handle in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.stdin_data) {
    if (Error err = MakePipe(&in_r, &in_w, true)) return err;
  } else {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    // The NUL device gives end of file at once, so a program without input does not wait for any.
    in_r.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  }
  if (Error err = MakePipe(&out_r, &out_w, false)) return err;
  if (!options.combine_output) {
    if (Error err = MakePipe(&err_r, &err_w, false)) return err;
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job ends every process in it; job.Reset() below relies on
    // this.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }

  // Exactly the three standard handles are inherited.
  HANDLE inherit[3] = {in_r.get(), out_w.get(), options.combine_output ? out_w.get() : err_w.get()};
  SIZE_T attr_size = 0;
  // This first call is expected to fail; it only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return win32::CodeError("exec: attributes", GetLastError());
  }
  // With combined output the array holds out_w twice, and the count of 2 lists it once.
  size_t n_inherit = options.combine_output ? 2 : 3;
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, n_inherit * sizeof(HANDLE), nullptr,
                            nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherit[0];
  si.StartupInfo.hStdOutput = inherit[1];
  si.StartupInfo.hStdError = inherit[2];
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring mutable_line = line;
  BOOL started = CreateProcessW(application.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                    CREATE_SUSPENDED,
                                env_block.data(), nullptr, &si.StartupInfo, &pi);
  // Saved at once, before the cleanup call can change it.
  DWORD start_err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return Errorf("exec: %q: %s", shown, win32::ErrorText(start_err));
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // The program is still suspended here, so it cannot start a child before it belongs to the job.
  if (job.valid()) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());

  // Our copies of the child's ends must go: while out_w stayed open here, the reader would not see
  // the end and its join would hang.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  ProcessResult res;
  std::string err_text;
  std::thread out_reader = Drain(out_r.get(), &res.stdout_text);
  std::thread err_reader;
  if (err_r.valid()) err_reader = Drain(err_r.get(), &err_text);
  std::thread writer;
  if (in_w.valid()) {
    writer = std::thread([&in_w, &options] {
      const std::string& data = *options.stdin_data;
      size_t done = 0;
      while (done < data.size()) {
        DWORD n = 0;
        // Pieces of at most 1 MiB keep the length within a DWORD.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(in_w.get(), data.data() + done, chunk, &n, nullptr)) break;  // the program stopped reading
        done += n;
      }
      // Closing the write end is what tells the program that its input is over.
      in_w.Reset();
    });
  }

  // A timeout of zero or less means no limit.
  const bool limited = options.timeout > Duration();
  const Monotonic deadline = Monotonic::Now().Add(options.timeout);
  enum class End { kExited, kTimeout, kCanceled } end = End::kExited;
  for (;;) {
    // The context is polled, so a cancellation is noticed after about 20 ms at most.
    DWORD wait_ms = 20;
    if (limited) {
      Duration left = deadline.Since(Monotonic::Now());
      if (left <= Duration()) {
        end = End::kTimeout;
        break;
      }
      // Rounded up to whole milliseconds: 1 ns left waits 1 ms, not 0, which would make the loop
      // spin.
      wait_ms = static_cast<DWORD>(std::min<int64_t>(20, (left.nanoseconds() + 999999) / 1000000));
    }
    if (WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0) break;
    if (options.ctx.Done()) {
      end = End::kCanceled;
      break;
    }
  }
  if (end != End::kExited) {
    if (job.valid()) TerminateJobObject(job.get(), 1);
    // Reaches the program itself when there is no job or it could not be assigned to it.
    TerminateProcess(process.get(), 1);
    // Termination is asynchronous; the exit code is final only after this wait.
    WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  res.exit_code = static_cast<int>(code);
  // Children that still hold the pipes end with the job.
  job.Reset();
  // The joins follow the closing of the job, since a surviving child could hold a pipe open and
  // block them. This also ends children left behind by a program that exited normally.
  if (writer.joinable()) writer.join();
  out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  res.stderr_text = std::move(err_text);
  // A cancellation drops the output, while a timeout hands back what was read so far as the
  // error's payload.
  if (end == End::kCanceled) return options.ctx.Err();
  if (end == End::kTimeout) {
    res.timed_out = true;
    return Error::WithPayload(res, Sprintf("timed out after %v", options.timeout));
  }
  return res;
}

}  // namespace cwent::base

#endif  // _WIN32
