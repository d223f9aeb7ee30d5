// Unix domain stream sockets behind the Stream seam, and the text
// configuration socket's place on Linux.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/linux/unix_stream_linux.h"
#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

using linux_internal::ClosableFd;
using linux_internal::ErrnoError;
using linux_internal::InFlight;

constexpr const char* kUAPIDir = "/var/run/wireguard";

// Read from the steady clock, so setting the system time does not move a deadline.
int64_t MonoNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A deadline as an absolute monotonic reading; 0 means none.
class Deadline {
 public:
  // A zero duration clears the deadline, while a negative one sets a deadline that has already
  // passed.
  void Set(base::Duration from_now) {
    if (from_now == base::Duration()) {
      at_ns_.store(0);
    } else {
      int64_t at = MonoNowNs() + from_now.nanoseconds();
      // 0 is reserved for no deadline, so a reading of exactly 0 is moved by one nanosecond.
      at_ns_.store(at == 0 ? 1 : at);
    }
  }
  // -1 without a deadline, 0 once it passed, else milliseconds left (rounded up).
  int TimeoutMs() const {
    int64_t at = at_ns_.load();
    if (at == 0) return -1;
    int64_t left = at - MonoNowNs();
    if (left <= 0) return 0;
    // With 1 ns left this gives (1 + 999999) / 1000000 = 1, and with 1500000 ns it gives 2.
    // Rounding down would return 0, which means passed, while time was still left.
    int64_t ms = (left + 999999) / 1000000;
    // Capped at 1073741824 ms, about 12 days, to fit poll's int. A wait that ends at the cap is
    // not taken for a timeout, because WaitFor checks the deadline again.
    return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
  }

 private:
  // Atomic so that one thread may set a deadline while another reads or writes. A wait under way
  // keeps its old timeout, and the new value counts when the deadline is next read.
  std::atomic<int64_t> at_ns_{0};
};

// A connected stream whose calls try the socket first and go to WaitFor only on EAGAIN. Data
// already queued can therefore be read even after the read deadline has passed.
class UnixStream : public Stream {
 public:
  ~UnixStream() override { fd_.Shutdown(); }
  base::Error Init(int fd) { return fd_.Init(fd); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    InFlight in(fd_);
    if (!in) return kErrClosed;
    // Without this, recv with a zero length could return 0 and be mistaken for the end of the
    // stream.
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t r = recv(fd_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return kErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("read unix", errno);
      if (auto err = WaitFor(POLLIN, read_deadline_)) return err;
    }
  }

  // Returns success only once all of data is handed to the kernel. After an error some of it may
  // already have gone out, and the caller is not told how much. The deadline is absolute, so it
  // covers the whole write and not each piece.
  base::Error Write(std::span<const uint8_t> data) override {
    InFlight in(fd_);
    if (!in) return kErrClosed;
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a vanished peer show up as an EPIPE error instead of a SIGPIPE, which
      // would by default end the process.
      ssize_t r = send(fd_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        data = data.subspan(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("write unix", errno);
      if (auto err = WaitFor(POLLOUT, write_deadline_)) return err;
    }
    return {};
  }

  void SetReadDeadline(base::Duration from_now) override { read_deadline_.Set(from_now); }
  void SetWriteDeadline(base::Duration from_now) override { write_deadline_.Set(from_now); }

  base::Error Close() override {
    fd_.Shutdown();
    return {};
  }

 private:
  // An empty error means try the call again, not that it will succeed: Read and Write loop back
  // and may land here once more.
  base::Error WaitFor(short events, const Deadline& deadline) {
    int timeout = deadline.TimeoutMs();
    if (timeout == 0) return kErrTimeout;
    switch (fd_.Wait(events, timeout)) {
      case ClosableFd::WaitResult::kReady:
        return {};
      case ClosableFd::WaitResult::kTimeout:
        // The deadline may have moved while we waited; the caller re-checks.
        return deadline.TimeoutMs() == 0 ? kErrTimeout : base::Error();
      case ClosableFd::WaitResult::kClosed:
        return kErrClosed;
      case ClosableFd::WaitResult::kError:
        return ErrnoError("poll", errno);
    }
    return {};
  }

  ClosableFd fd_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// The descriptor passes to the new stream, so callers must not close it afterwards, even on an
// error.
base::Result<std::unique_ptr<Stream>> WrapStream(int fd) {
  auto s = std::make_unique<UnixStream>();
  if (auto err = s->Init(fd)) return err;
  return std::unique_ptr<Stream>(std::move(s));
}

// A listening socket together with the device and inode of its file. The path alone cannot tell
// this listener's file from one that a later server put in the same place.
class UnixListener : public StreamListener {
 public:
  UnixListener(std::string path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override { Close(); }
  base::Error Init(int fd) { return fd_.Init(fd); }

  base::Result<std::unique_ptr<Stream>> Accept() override {
    InFlight in(fd_);
    if (!in) return kErrClosed;
    for (;;) {
      // On Linux an accepted socket does not inherit the listener's flags, so they are asked for
      // here.
      int c = accept4(fd_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return WrapStream(c);
      // ECONNABORTED concerns one client that left before it was accepted, so the listener carries
      // on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) return ErrnoError("accept", errno);
      switch (fd_.Wait(POLLIN, -1)) {
        case ClosableFd::WaitResult::kReady:
        case ClosableFd::WaitResult::kTimeout:
          break;
        case ClosableFd::WaitResult::kClosed:
          return kErrClosed;
        case ClosableFd::WaitResult::kError:
          return ErrnoError("poll", errno);
      }
    }
  }

  base::Error Close() override {
    // Only the first call does the work, so the destructor does nothing after an explicit Close.
    if (closed_.exchange(true)) return {};
    fd_.Shutdown();
    // Remove the socket file only while it is still ours: a successor may have
    // replaced it.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
      unlink(path_.c_str());
    }
    return {};
  }

  std::string Address() const override { return path_; }

 private:
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  ClosableFd fd_;
  std::atomic<bool> closed_{false};
};

base::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte: sun_path holds 108 bytes on Linux, so 107 is
  // the longest accepted. A zero byte inside would make the kernel use a shorter path than the one
  // named.
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string::npos) {
    return base::Errorf("invalid unix socket path %q", path);
  }
  memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// Creates every missing directory of dir with mode 0700.
base::Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Errorf("%s: not a directory", dir);
    return {};
  }
  // Parents come first. For /a/b/c with only /a present, the calls go down to /a, which exists,
  // then make /a/b and /a/b/c. The slash > 0 test ends the recursion below the root.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(dir.substr(0, slash))) return err;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return ErrnoError(base::Sprintf("mkdir %s", dir), errno);
  return {};
}

// True when a server still accepts connections at sa.
bool SomeoneListens(const sockaddr_un& sa) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // This is a real connection that is closed at once, so a live server sees a client come and go.
  // A socket file left behind by a dead server refuses it.
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<Stream>> WrapUnixStream(int fd) { return WrapStream(fd); }

// Replaces a stale socket file, but refuses to touch another kind of file or one whose server
// still answers. The order bind, chmod, lstat, listen matters: bind creates the file, and no
// client can connect until listen, by which time the mode is in place.
base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path, uint32_t mode) {
  auto addr = UnixAddr(path);
  if (!addr.ok()) return addr.error();
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(path.substr(0, slash))) return err;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Errorf("listen unix %s: file exists and is not a socket", path);
    if (SomeoneListens(*addr)) return base::Errorf("listen unix %s: address already in use", path);
    // ENOENT means someone else removed the file first, which serves as well.
    if (unlink(path.c_str()) < 0 && errno != ENOENT) return ErrnoError(base::Sprintf("remove %s", path), errno);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) < 0) {
    int err = errno;
    close(fd);
    return ErrnoError(base::Sprintf("listen unix %s", path), err);
  }
  // For failures after bind, when the file exists and must go too. errno is saved first because
  // close and unlink may overwrite it.
  auto fail = [&](std::string_view op) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return ErrnoError(base::Sprintf("%s %s", op, path), err);
  };
  if (chmod(path.c_str(), mode) < 0) return fail("chmod");
  if (lstat(path.c_str(), &st) < 0) return fail("stat");
  if (listen(fd, 128) < 0) return fail("listen unix");
  auto l = std::make_unique<UnixListener>(path, st.st_dev, st.st_ino);
  // The listener now answers for the socket file: if Init fails, its destructor removes the file.
  if (auto err = l->Init(fd)) return err;
  return std::unique_ptr<StreamListener>(std::move(l));
}

base::Result<std::unique_ptr<Stream>> DialUnix(const std::string& path) {
  auto addr = UnixAddr(path);
  if (!addr.ok()) return addr.error();
  // Left blocking for the connect, since a non-blocking one fails with EAGAIN when the server's
  // queue is full. O_NONBLOCK is added once connected.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    close(fd);
    return ErrnoError(base::Sprintf("dial unix %s", path), err);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    close(fd);
    return ErrnoError("fcntl", err);
  }
  return WrapStream(fd);
}

// The name becomes part of a file path, so it is checked before use. An accepted wg0 gives
// /var/run/wireguard/wg0.sock.
base::Result<std::string> UAPIPath(std::string_view interface) {
  if (!IsValidInterfaceName(interface)) return base::Errorf("invalid interface name %q", interface);
  return std::string(kUAPIDir) + "/" + std::string(interface) + ".sock";
}

base::Result<std::unique_ptr<StreamListener>> ListenUAPI(std::string_view interface) {
  auto path = UAPIPath(interface);
  if (!path.ok()) return path.error();
  if (auto err = MakeDirs(kUAPIDir)) return err;
  // Mode 0600 lets only the owner of the socket file, and root, connect.
  return ListenUnix(*path, 0600);
}

}  // namespace cwent::platform
