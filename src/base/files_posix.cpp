/*
 * Implements the file operations on POSIX calls and turns errno values into errors that name the
 * operation and the path. Files are opened through OpenRetry and written through WriteAll, which
 * repeat interrupted calls; OpError puts the distinguished values in the cause chain, where the Is
 * helpers find them. errno is copied or passed by value before any cleanup call, as close and
 * unlink may overwrite it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/errno_posix.h"
#include "base/files.h"
#include "base/format.h"

namespace cwent::base {

namespace {

// "<what>: <reason>", with the distinguished value as the cause where one
// applies.
Error OpError(const std::string& prefix, int e) {
  switch (e) {
    case ENOENT:
      return Wrap(prefix, kErrNotExist);
    case EACCES:
    case EPERM:
      return Wrap(prefix, kErrPermission);
    case EEXIST:
      return Wrap(prefix, kErrExist);
    default:
      return Errorf("%s: %s", prefix, ErrnoText(e));
  }
}

// "<op> <path>: <reason>" (Go's PathError).
Error PathError(std::string_view op, std::string_view path, int e) { return OpError(Sprintf("%s %s", op, path), e); }

// ELOOP from an O_NOFOLLOW open means the last component is a link; say so.
Error OpenError(std::string_view path, int e) {
  // ELOOP also arises from too many links in the directory part, so lstat checks whether the last
  // component is itself a link. It may change errno, but the caller's value is held in e.
  if (e == ELOOP) {
    struct stat st;
    if (lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Wrap(Sprintf("open %s", path), kErrSymlink);
    }
  }
  return PathError("open", path, e);
}

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all bytes; returns 0 or an errno, with *written the bytes that went out.
int WriteAll(int fd, std::string_view bytes, size_t* written) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so each round continues after done: of 10 bytes, a
    // first write of 4 leaves 6 from offset 4.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  *written = done;
  return 0;
}

// "node.json" gives ".", "/node.json" gives "/" and "/x/node.json" gives "/x".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode) {
  std::string tmp = path + ".tmp";
  int fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return OpenError(tmp, errno);
  // Usable just while fd is open. The argument e is evaluated before close and unlink can change
  // errno.
  auto fail = [&](std::string_view op, int e) {
    close(fd);
    unlink(tmp.c_str());
    return PathError(op, tmp, e);
  };
  // An old temporary file keeps its mode through O_TRUNC, and the umask
  // narrows a new one; set the mode the caller asked for.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  size_t written = 0;
  if (int e = WriteAll(fd, bytes, &written); e != 0) return fail("write", e);
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (fsync(fd) != 0) return fail("sync", errno);
  // From here on fail is not used, because it would close fd a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return PathError("close", tmp, e);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return OpError(Sprintf("rename %s %s", tmp, path), e);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = OpenRetry(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Error();
}

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return OpenError(path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return PathError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Errorf("open %s: not a regular file", path);
  }
  std::string out;
  // The reported size is just a hint for the allocation, capped at max_bytes. The loop enforces
  // the limit on the bytes it reads, since a file can grow after fstat.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) < max_bytes ? static_cast<size_t>(st.st_size) : max_bytes);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    // Checked before the append, so out never exceeds max_bytes. A 100-byte file passes with a
    // limit of 100 and fails with 99.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      return Errorf("read %s: file is larger than %d bytes", path, max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Error AppendFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  int fd = OpenRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return OpenError(path, errno);
  size_t written = 0;
  int e = WriteAll(fd, bytes, &written);
  // close runs in either case, so the descriptor does not leak, but a write error takes precedence
  // over one from close.
  if (close(fd) != 0 && e == 0) return PathError("close", path, errno);
  if (e != 0) return PathError("write", path, e);
  return Error();
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  if (path.empty()) return Errorf("mkdir %q: empty path", path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: not a directory", path);
  }
  // Create the parent first; trailing slashes do not name a parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching back from end - 1 skips the trailing slashes: for "x/y/" end is 3, the slash found
  // is at 1 and the parent is "x". A slash at 0 means the parent is the root, which needs no
  // creation.
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, e);
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Error();
  int e = errno;
  // unlink refuses a directory with EISDIR on Linux and with EPERM under POSIX, so rmdir is tried.
  // If that says ENOTDIR, path was no directory and the first error is the real reason; otherwise
  // the rmdir error, such as a non-empty directory, is reported.
  if (e == EISDIR || e == EPERM) {
    if (rmdir(path.c_str()) == 0) return Error();
    if (errno != ENOTDIR) e = errno;
  }
  return PathError("remove", path, e);
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Error();
  int e = errno;
  return OpError(Sprintf("rename %s %s", from, to), e);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

Result<std::unique_ptr<AppendOnlyFile>> AppendOnlyFile::Open(const std::string& path, uint32_t mode) {
  int fd = OpenRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return OpenError(path, errno);
  // The constructor is private and out of reach of std::make_unique, hence the plain new.
  return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(path, fd));
}

// An error from this Close is dropped; a caller that needs it must call Close first.
AppendOnlyFile::~AppendOnlyFile() { Close(); }

// Asks the open descriptor and not the path, so the answer still concerns this file after a
// rename.
Result<int64_t> AppendOnlyFile::Size() const {
  if (handle_ < 0) return Errorf("stat %s: file already closed", path_);
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) return PathError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Error AppendOnlyFile::Write(std::string_view bytes, size_t* written) {
  *written = 0;
  if (handle_ < 0) return Errorf("write %s: file already closed", path_);
  if (int e = WriteAll(static_cast<int>(handle_), bytes, written); e != 0) return PathError("write", path_, e);
  return Error();
}

Error AppendOnlyFile::Close() {
  if (handle_ < 0) return Error();
  int fd = static_cast<int>(handle_);
  // Cleared before close so that a second call, or the destructor, cannot close a number the
  // system may have reused.
  handle_ = -1;
  // The descriptor is released even when close reports an error; never retry.
  if (close(fd) != 0 && errno != EINTR) return PathError("close", path_, errno);
  return Error();
}

}  // namespace cwent::base
