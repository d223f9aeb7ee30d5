/*
 * Runs a program with posix_spawn and, in the calling thread, feeds its input and collects its
 * output until it ends, its time is up or its context is cancelled. Run first checks the options,
 * builds the arguments and environment and finds the program, then creates the pipes, spawns, and
 * closes its own copies of the child's pipe ends. A poll loop then serves the open pipes together.
 * A timeout or cancellation kills the whole process group before the program is reaped.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/errno_posix.h"
#include "base/format.h"
#include "base/process.h"

extern char** environ;

namespace cwent::base {
namespace {

// Sole owner of one descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and leave -1.
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Makes a second Close harmless and turns valid() false, which Run's loop takes to mean that
    // this stream is finished.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC keeps these ends out of programs started elsewhere in this process. The child still
// gets its streams, because dup2 clears the flag on the copy.
Error MakePipe(Fd* r, Fd* w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: %s", ErrnoText(errno));
  *r = Fd(p[0]);
  *w = Fd(p[1]);
  return Error();
}

void SetNonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Woken by the context's cancellation. Shared with the callback so a late
// callback never writes into a closed (or reused) descriptor.
struct WakePipe {
  Fd r, w;
  // Run makes the write end non-blocking, so the cancelling thread cannot hang here. The byte is
  // never read, so the pipe stays readable and poll returns at once.
  void Wake() {
    char c = 1;
    ssize_t n = write(w.get(), &c, 1);
    (void)n;  // full pipe: already woken
  }
};

// exec takes C strings, which end at the first NUL, so text with one inside would arrive cut
// short.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// PATH lookup like execvp, except that relative directories (and the empty
// entry, meaning ".") are skipped: a program found relative to the working
// directory is never run by name.
std::optional<std::string> LookPath(const std::string& name, const std::optional<std::string>& path_env) {
  std::string path = path_env ? *path_env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // start ends one past the size after the last entry. For "/bin:bin" (8 characters) it goes 0, 5,
  // 9: /bin is tried, the relative "bin" is skipped, and the loop stops.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Directories can carry execute bits too, hence the regular-file test. Any one execute bit is
    // enough, so the spawn may still fail for this user and then reports that error.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

// Writes to the child's stdin without letting SIGPIPE end this process: the
// signal is blocked in this thread around the write and a SIGPIPE it raised is
// consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not ours and must stay pending.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = write(fd, data, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    // Takes the signal with a zero timeout, so it never waits. This must come before the old mask
    // is restored, or the signal would be delivered then.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls after the write may change errno, and Run decides by it whether to close the pipe.
  errno = e;
  return r;
}

// The child leads its own group, so its pid is also the group id and -pid reaches its children.
// Call it before reaping: afterwards the pid may belong to another process.
void KillGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);  // in case it left its group
}

// Blocks until the program has ended. Only the exit fields change, so output collected so far
// stays in res.
void Reap(pid_t pid, ProcessResult* res) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res->exit_code = -1;
    res->signal = WTERMSIG(status);
  }
}

}  // namespace

Result<std::string> SystemDirectory() { return Error::New("system directory: Windows only"); }

Error ProcessResult::ExitError() const {
  // Tested first because a signal leaves exit_code at -1, which would otherwise read as "exit
  // status -1".
  if (signal != 0) {
    std::string name = strsignal(signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return Errorf("signal: %s", name);
  }
  if (exit_code != 0) return Errorf("exit status %d", exit_code);
  return Error();
}

Result<ProcessResult> Run(const ProcessOptions& options) {
  // What to run.
  std::vector<std::string> args;
  std::string program;
  if (!options.raw_arguments.empty()) return Errorf("exec: a raw argument text needs Windows");
  if (!options.argv.empty()) {
    if (!options.command_line.empty()) return Errorf("exec: both an argument list and a command line given");
    args = options.argv;
  } else if (!options.command_line.empty()) {
    args = {"/bin/sh", "-c", options.command_line};
  } else {
    return Errorf("exec: no command");
  }
  for (const auto& a : args) {
    if (HasNul(a)) return Errorf("exec: %q: argument contains a NUL byte", args[0]);
  }

  // The environment: ours, with the additions replacing variables of the same name.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) {
    // A name with "=" would be split in the wrong place: "BAD=NAME" with value "x" would reach the
    // program as BAD holding "NAME=x".
    if (k.empty() || k.find('=') != std::string::npos || HasNul(k) || HasNul(v)) {
      return Errorf("exec: invalid environment variable %q", k);
    }
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& add : options.env) replaced = replaced || add.first == key;
    if (!replaced) env_strings.emplace_back(kv);
  }
  // The program is looked up in the PATH it will run with.
  std::optional<std::string> path_env;
  if (const char* p = getenv("PATH")) path_env = p;
  for (size_t i = 0; i < options.env.size(); ++i) {
    const auto& [k, v] = options.env[i];
    bool later = false;  // the last of repeated names wins
    for (size_t j = i + 1; j < options.env.size(); ++j) later = later || options.env[j].first == k;
    if (later) continue;
    env_strings.push_back(k + "=" + v);
    if (k == "PATH") path_env = v;
  }

  // A name with a slash is used as it is, without a PATH search; /bin/sh for a command line takes
  // this way too.
  if (args[0].find('/') != std::string::npos) {
    program = args[0];
  } else {
    auto found = LookPath(args[0], path_env);
    if (!found) return Errorf("exec: %q: executable file not found in $PATH", args[0]);
    program = *found;
  }

  if (options.ctx.Done()) return options.ctx.Err();

  // Pipes.
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.stdin_data) {
    if (Error err = MakePipe(&in_r, &in_w)) return err;
  }
  if (Error err = MakePipe(&out_r, &out_w)) return err;
  if (!options.combine_output) {
    if (Error err = MakePipe(&err_r, &err_w)) return err;
  }
  auto wake = std::make_shared<WakePipe>();
  if (Error err = MakePipe(&wake->r, &wake->w)) return err;
  SetNonblock(wake->w.get());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_r.valid()) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    // Without input data the child gets an immediate end of file instead of this process's own
    // standard input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, options.combine_output ? out_w.get() : err_w.get(), 2);

  // Its own process group (so a time limit ends its children too), no
  // blocked signals and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These arrays point into args and env_strings, which must not change before the spawn. Each
  // ends with the null pointer exec expects.
  std::vector<char*> argv_ptrs, envp_ptrs;
  for (auto& a : args) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : env_strings) envp_ptrs.push_back(e.data());
  envp_ptrs.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int spawn_err = posix_spawn(&pid, program.c_str(), &fa, &attr, argv_ptrs.data(), envp_ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (spawn_err != 0) return Errorf("exec: %q: %s", args[0], ErrnoText(spawn_err));

  // While this process held a write end, the output pipes would never reach end of file. A kept
  // read end of the input would likewise hide that the program stopped reading.
  in_r.Close();
  out_w.Close();
  err_w.Close();
  // A blocking write of a large input could hang while the program itself waits for its output to
  // be read.
  if (in_w.valid()) SetNonblock(in_w.get());
  SetNonblock(out_r.get());
  if (err_r.valid()) SetNonblock(err_r.get());

  Context::Registration reg = options.ctx.OnDone([wake] { wake->Wake(); });

  const bool limited = options.timeout > Duration();
  const Monotonic deadline = Monotonic::Now().Add(options.timeout);
  ProcessResult res;
  const std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  size_t input_done = 0;
  // Closing at once is what gives the program its end of file when the input is empty.
  if (in_w.valid() && input.empty()) in_w.Close();

  enum class End { kExited, kTimeout, kCanceled } end = End::kExited;
  bool reaped = false;
  char buf[64 * 1024];
  for (;;) {
    // Checked on each round, which also catches a context that ended before the callback was
    // registered.
    if (options.ctx.Done()) {
      end = End::kCanceled;
      break;
    }
    int wait_ms = -1;
    if (limited) {
      Duration left = deadline.Since(Monotonic::Now());
      if (left <= Duration()) {
        end = End::kTimeout;
        break;
      }
      // Rounds up to whole milliseconds: 1.2 ms left waits 2 ms. Rounding down would give 0 near
      // the deadline and spin.
      wait_ms = static_cast<int>((left.nanoseconds() + 999999) / 1000000);
    }
    // An output pipe stays open while any process holds its write end, so a background child that
    // inherited it keeps Run waiting even after the program has exited.
    bool pipes_open = in_w.valid() || out_r.valid() || err_r.valid();
    if (!pipes_open) {
      // The output is complete; wait for the program itself.
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status)) {
          res.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          res.signal = WTERMSIG(status);
        }
        reaped = true;
        break;
      }
      // poll gets no event when the program exits, so look again at least every 10 ms; a shorter
      // time left to the deadline is kept.
      if (wait_ms < 0 || wait_ms > 10) wait_ms = 10;
    }

    struct pollfd pfds[4];
    int n = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1;
    pfds[n] = {wake->r.get(), POLLIN, 0};
    ++n;
    if (in_w.valid()) {
      in_idx = n;
      pfds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.valid()) {
      out_idx = n;
      pfds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      err_idx = n;
      pfds[n++] = {err_r.get(), POLLIN, 0};
    }
    int pr = poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // Ends and reaps the program before returning, so that an error leaves neither a running
      // process nor a zombie.
      KillGroup(pid);
      Reap(pid, &res);
      return Errorf("exec: %q: poll: %s", args[0], ErrnoText(e));
    }
    if (pr == 0) continue;
    // The wake pipe only ends the loop through ctx.Done() above.
    if (in_idx >= 0 && pfds[in_idx].revents != 0) {
      // Any event leads to a write, including the error poll reports once the reader has gone. A
      // partial write moves input_done on, and the rest follows in later rounds.
      ssize_t w = WriteNoSigpipe(in_w.get(), input.data() + input_done, input.size() - input_done);
      if (w > 0) input_done += static_cast<size_t>(w);
      // A program that stops reading (EPIPE) simply gets no more input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_done == input.size()) in_w.Close();
    }
    // Reads until the pipe is empty for now (EAGAIN) or finished. A hang-up event comes here too,
    // so output left in the pipe is still collected before it closes.
    auto drain = [&](int idx, Fd* fd, std::string* out) {
      if (idx < 0 || pfds[idx].revents == 0) return;
      for (;;) {
        ssize_t r = read(fd->get(), buf, sizeof buf);
        if (r > 0) {
          out->append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && (errno == EINTR)) continue;
        if (r < 0 && errno == EAGAIN) return;
        fd->Close();  // EOF or a read error: nothing more comes
        return;
      }
    };
    drain(out_idx, &out_r, &res.stdout_text);
    drain(err_idx, &err_r, &res.stderr_text);
  }

  if (end == End::kExited) {
    if (!reaped) Reap(pid, &res);
    return res;
  }
  KillGroup(pid);
  Reap(pid, &res);
  // Cancellation returns the context's error alone and drops the partial output; only a timeout
  // carries it.
  if (end == End::kCanceled) return options.ctx.Err();
  // Must be set before res goes into the error, since IsProcessTimeout looks for it in the
  // payload.
  res.timed_out = true;
  return Error::WithPayload(res, Sprintf("timed out after %v", options.timeout));
}

}  // namespace cwent::base
