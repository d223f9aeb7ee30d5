/*
 * Answers questions about paths, environment, account and processors on Linux, and takes files
 * over for root. Path functions report failures through PathError or OpenError, which attach
 * causes that callers can test for. Opens go through OpenRetry, and what follows works on the
 * descriptor, so the object examined is the one that was opened even if the name changes
 * meanwhile. The standard directories build on each other: the data directory, the program's
 * directory in it, and the node's directory in that.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/errno_posix.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/path_common.h"
#include "platform/system.h"

namespace cwent::platform {
namespace {

using linux_internal::UniqueFd;

using base::ErrnoText;

// "<op> <path>: <reason>", with the distinguished value of base/files.h as the
// cause where one applies so that callers can test it.
base::Error PathError(std::string_view op, const std::string& path, int e) {
  // The error number is a parameter because the calls made while building the text may change
  // errno.
  std::string prefix = base::Sprintf("%s %s", op, path);
  switch (e) {
    case ENOENT:
      return base::Wrap(prefix, base::kErrNotExist);
    case EACCES:
    case EPERM:
      return base::Wrap(prefix, base::kErrPermission);
    default:
      return base::Errorf("%s: %s", prefix, ErrnoText(e));
  }
}

// ELOOP (ENOTDIR with O_DIRECTORY) from an O_NOFOLLOW open means the last
// element is a link; say so.
base::Error OpenError(const std::string& path, int e) {
  struct stat st;
  // The second look is needed because ENOTDIR also arises when the path, or a parent of it, is a
  // plain file; those cases fall through to PathError.
  if ((e == ELOOP || e == ENOTDIR) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Wrap(base::Sprintf("open %s", path), base::kErrSymlink);
  }
  return PathError("open", path, e);
}

PathInfo InfoFromStat(const struct stat& st) {
  PathInfo info;
  info.exists = true;
  info.is_link = S_ISLNK(st.st_mode);
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.owner_uid = st.st_uid;
  info.nlink = st.st_nlink;
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  return info;
}

// Adds O_CLOEXEC to what the caller asks for, so the descriptor does not leak into programs
// started later. On failure errno is still that of open.
int OpenRetry(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool IsElevated() { return geteuid() == 0; }

base::Result<std::string> ProgramDataDir() { return std::string("/var/lib"); }

base::Result<std::string> SystemStateParentPath() {
  auto data = ProgramDataDir();
  if (!data.ok()) return data.error();
  return JoinPath(*data, kAppDirName);
}

base::Result<std::string> SystemStateDirPath() {
  auto parent = SystemStateParentPath();
  if (!parent.ok()) return parent.error();
  return JoinPath(*parent, kNodeDirName);
}

// $XDG_CONFIG_HOME wins if set and must be absolute; otherwise .config under $HOME. Getenv makes
// an empty variable look unset, so an empty $XDG_CONFIG_HOME falls through to $HOME.
base::Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return base::Errorf("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return base::Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(home, ".config");
}

std::string JoinPath(std::string_view a, std::string_view b) { return path_internal::JoinWith(a, b, '/'); }

std::string CleanPath(std::string_view path) {
  std::string out = path_internal::CleanLexical(path, '/', [](char c) { return c == '/'; });
  // An empty result means the current directory, so a usable path is returned.
  return out.empty() ? "." : out;
}

base::Result<PathInfo> InspectPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int e = errno;
    // A missing path is an answer here, not an error. Other failures, such as a parent that may
    // not be searched, are still reported.
    if (e == ENOENT) return PathInfo{};
    return PathError("lstat", path, e);
  }
  return InfoFromStat(st);
}

// Stricter than InspectPath: a missing path is an error, and so is a link in the last position.
base::Result<PathInfo> InspectEntryNoFollow(const std::string& path) {
  // O_PATH opens the name itself without touching the object (no FIFO
  // blocking, no device side effects); with O_NOFOLLOW a link opens as the
  // link, which fstat then shows.
  UniqueFd fd(OpenRetry(path.c_str(), O_PATH | O_NOFOLLOW));
  if (fd.get() < 0) return OpenError(path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return base::Wrap(base::Sprintf("open %s", path), base::kErrSymlink);
  return InfoFromStat(st);
}

bool OwnerIsSystem(const PathInfo& info) { return info.owner_uid == 0; }

std::string OwnerText(const PathInfo& info) { return base::Sprintf("uid %d", info.owner_uid); }

std::string TakeOverCommand(const std::string& path) { return base::Sprintf("chown -R root:root %q", path); }

// Gives the object to root and closes it to others. Type check, owner and mode all act on one
// descriptor, so renaming the path in between cannot redirect the change.
base::Error TakeOver(const std::string& path, bool is_dir) {
  // O_NONBLOCK keeps a FIFO swapped in from blocking the open; the type check
  // below then refuses it.
  int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (is_dir ? O_DIRECTORY : 0);
  UniqueFd fd(OpenRetry(path.c_str(), flags));
  if (fd.get() < 0) return OpenError(path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (is_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return base::Errorf("%s is not a %s", path, is_dir ? "directory" : "regular file");
  }
  // The owner changes before the mode: the other way round, the old owner could still loosen the
  // mode again.
  if (fchown(fd.get(), 0, 0) != 0) return PathError("chown", path, errno);
  if (fchmod(fd.get(), is_dir ? 0700 : 0600) != 0) return PathError("chmod", path, errno);
  return base::Error();
}

base::Error MkdirAll(const std::string& path, uint32_t mode) { return base::MkdirAll(path, mode); }

// Returns the bare names without "." and "..". A link in the last position is refused, not
// followed.
base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  UniqueFd fd(OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (fd.get() < 0) return OpenError(path, errno);
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return PathError("readdir", path, errno);
  // Released after fdopendir has succeeded: on failure fd still closes the descriptor, on success
  // closedir does, and it must not be closed twice.
  fd.release();  // owned by dir now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; errno, cleared beforehand, tells them
    // apart.
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      // Saved because closedir may change errno.
      int e = errno;
      closedir(dir);
      if (e != 0) return PathError("readdir", path, e);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir promises no order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  // Leaves out the program name: argc 3 gives argv[1] and argv[2]. With argc 0, min gives 0 and
  // the range is empty instead of running backwards.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

// An unset variable and an empty one both give an empty string; LookupEnv tells them apart.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// When the variable is unset, *value keeps what it had. value may be null to test for presence
// alone.
bool LookupEnv(const std::string& name, std::string* value) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  if (value) *value = v;
  return true;
}

std::string RunningOS() { return "linux"; }

// Counts the processors this thread may run on, not those installed: bound to 2 of 8, it gives 2.
// The result is at least 1.
int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // Reached when the affinity call fails, as it does if the kernel's mask is larger than
  // cpu_set_t; the processors online are counted instead.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace cwent::platform
