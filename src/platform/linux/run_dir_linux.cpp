/*
 * Prepares the run-time directory and turns a quit event's name into a file name fit for it.
 * EnsureRunDir first creates what is missing, then inspects the result by its own lstat, so a
 * directory that was already there meets the same conditions as a new one. QuitEventWord touches
 * no file: it strips a namespace prefix and accepts or rejects the rest.
 */
#include "platform/linux/run_dir_linux.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/format.h"
#include "platform/linux/fd_util.h"

namespace cwent::platform::linux_internal {
namespace {

// Works upwards by recursion until it meets something that exists, then creates the missing levels
// on the way back. Whatever exists is left as it is, even a file or a link; EnsureRunDir judges
// the last element.
base::Error MakeDir(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) return {};
  auto slash = dir.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating: for "/run/a" the
  // recursion stops at "/run".
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MakeDir(dir.substr(0, slash))) return err;
  }
  // EEXIST is accepted because another process may create the directory after the lstat above.
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return ErrnoError(base::Sprintf("mkdir %s", dir), errno);
  // The umask may have taken bits away.
  if (chmod(dir.c_str(), 0755) < 0) return ErrnoError(base::Sprintf("chmod %s", dir), errno);
  return {};
}

}  // namespace

base::Result<std::string> QuitEventWord(const std::string& name) {
  std::string_view w = name;
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (w.substr(0, prefix.size()) == prefix) {
      w.remove_prefix(prefix.size());
      // One prefix at most is removed: "Global\Local\x" leaves "Local\x", which the backslash then
      // disqualifies.
      break;
    }
  }
  bool ok = !w.empty() && w.size() <= 64 && w != "." && w != ".." && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
  if (!ok) return base::Errorf("invalid event name %q", name);
  return std::string(w);
}

base::Error EnsureRunDir(const std::string& dir) {
  if (base::Error err = MakeDir(dir)) return err;
  struct stat st {};
  // lstat reports a link as a link, so one pointing to a directory fails the next test.
  if (lstat(dir.c_str(), &st) < 0) return ErrnoError(base::Sprintf("stat %s", dir), errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s: not a directory", dir);
  uid_t want = geteuid();
  if (st.st_uid != 0 && st.st_uid != want) return base::Errorf("%s: owned by uid %d, not by the system", dir, st.st_uid);
  // 022 covers the write bits of group and others: 0755 passes, 0775 does not.
  if (st.st_mode & 022) return base::Errorf("%s: writable by other users", dir);
  return {};
}

}  // namespace cwent::platform::linux_internal
