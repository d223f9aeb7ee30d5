// The tray quit file and the process table.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/linux/run_dir_linux.h"
#include "platform/tray_ops.h"

namespace cwent::platform {
namespace {

using linux_internal::ErrnoError;

// A quit event kept as a file: Set creates it and Reset removes it. Existed and OwnerIsSystem
// return what CreateQuitEvent saw and are not refreshed later.
class QuitFile : public QuitEvent {
 public:
  QuitFile(std::string path, bool existed, bool owner_is_system)
      : path_(std::move(path)), existed_(existed), owner_is_system_(owner_is_system) {}

  base::Error Set() override {
    // Without O_EXCL a second Set succeeds on the same file. O_NOFOLLOW makes the open fail if the
    // last element is a symbolic link.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError(base::Sprintf("create %s", path_), errno);
    // The umask may have taken the read bits the trays need.
    int rc = fchmod(fd, 0644);
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    if (rc < 0) return ErrnoError(base::Sprintf("chmod %s", path_), err);
    return {};
  }

  base::Error Reset() override {
    // A file that is already gone counts as reset.
    if (unlink(path_.c_str()) < 0 && errno != ENOENT) return ErrnoError(base::Sprintf("remove %s", path_), errno);
    return {};
  }

  bool Existed() const override { return existed_; }
  bool OwnerIsSystem() const override { return owner_is_system_; }

 private:
  std::string path_;
  bool existed_;
  bool owner_is_system_;
};

// Any read error becomes an empty string, so callers can't tell it from an empty file.
std::string ReadSmall(const std::string& path) {
  base::Result<std::string> r = base::ReadFileNoFollow(path, 4096);
  return r.ok() ? *r : std::string();
}

}  // namespace

base::Result<std::unique_ptr<QuitEvent>> CreateQuitEvent(const std::string& name, const std::string& run_dir) {
  auto word = linux_internal::QuitEventWord(name);
  if (!word.ok()) return word.error();
  std::string dir = run_dir.empty() ? std::string(linux_internal::kRunDir) : run_dir;
  // The directory stands for the event object: it exists once created and
  // only its owner can set or reset the event in it.
  struct stat st {};
  // Has to come before EnsureRunDir; afterwards the directory would be there in every successful
  // case.
  bool existed = lstat(dir.c_str(), &st) == 0;
  if (base::Error err = linux_internal::EnsureRunDir(dir)) return err;
  if (lstat(dir.c_str(), &st) < 0) return ErrnoError(base::Sprintf("stat %s", dir), errno);
  bool system = st.st_uid == 0;
  std::string path = dir + "/" + *word;
  // With no quit file yet, the directory's owner decides alone. Otherwise both must belong to uid
  // 0: a root directory holding a file of uid 1000 gives false.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Errorf("%s: not a regular file", path);
    system = system && st.st_uid == 0;
  }
  return std::unique_ptr<QuitEvent>(std::make_unique<QuitFile>(path, existed, system));
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    // Process directories have purely numeric names. The empty check is needed because all_of is
    // true for an empty range.
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    ProcessEntry p;
    p.pid = std::stoll(std::string(n));
    std::string base = "/proc/" + std::string(n);
    // The kernel keeps at most 15 bytes of the name in comm, so longer program names arrive cut.
    p.image_name = ReadSmall(base + "/comm");
    while (!p.image_name.empty() && p.image_name.back() == '\n') p.image_name.pop_back();
    if (p.image_name.empty()) continue;  // gone meanwhile
    char buf[4096];
    ssize_t len = readlink((base + "/exe").c_str(), buf, sizeof(buf));
    // readlink cuts silently and adds no terminator, so a full buffer is treated as cut. Then, or
    // when the link can't be read, the process is still listed with no image_path.
    if (len > 0 && static_cast<size_t>(len) < sizeof(buf)) {
      p.image_path.assign(buf, static_cast<size_t>(len));
      // A program replaced on disk while it runs is still that program.
      constexpr std::string_view kDeleted = " (deleted)";
      if (p.image_path.size() > kDeleted.size() &&
          std::string_view(p.image_path).substr(p.image_path.size() - kDeleted.size()) == kDeleted) {
        // "/usr/bin/app (deleted)" has 22 characters; dropping the 10 of the suffix leaves
        // "/usr/bin/app".
        p.image_path.resize(p.image_path.size() - kDeleted.size());
      }
    }
    out.push_back(std::move(p));
  }
  closedir(d);
  return out;
}

base::Error KillProcess(int64_t pid) {
  // kill gives 0 and negative numbers a wider meaning: 0 is the caller's own process group and -1
  // every process it may signal.
  if (pid <= 0) return base::Errorf("invalid process ID %d", pid);
  if (kill(static_cast<pid_t>(pid), SIGKILL) < 0) return ErrnoError(base::Sprintf("kill %d", pid), errno);
  return {};
}

base::Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf));
  if (len < 0) return ErrnoError("readlink /proc/self/exe", errno);
  // A length equal to the buffer may be a cut path, so at most 4095 bytes are accepted.
  if (static_cast<size_t>(len) >= sizeof(buf)) return base::Error::New("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(len));
}

// At 10 bytes the name fits whole into comm, so ListProcesses can report it uncut.
std::string TrayImageName() { return "cwent-tray"; }

}  // namespace cwent::platform
