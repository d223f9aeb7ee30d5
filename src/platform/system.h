#pragma once

// The operating-system facts that the state directory and start-up depend on:
// elevation, the well-known directories, path text rules, inspecting and
// taking over paths without following links, and the environment.
//
// On Linux "SYSTEM or Administrators" is uid 0 and a locked path is owned by
// root with mode 0700 (directories) or 0600 (files).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cwent::platform {

// The application's directory name: under the user's configuration directory,
// and (spelled "Corwent" on Windows) under the system's program-data place.
inline constexpr std::string_view kAppDirName = "corwent";
// The node service's state directory inside the application's directory.
inline constexpr std::string_view kNodeDirName = "node";

// Whether the process runs with full administrative rights (euid 0 on Linux).
bool IsElevated();

// The system-wide place for programs' data ("/var/lib" on Linux, the
// ProgramData known folder on Windows).
base::Result<std::string> ProgramDataDir();
// ProgramDataDir joined with the application's directory
// ("/var/lib/corwent").
base::Result<std::string> SystemStateParentPath();
// SystemStateParentPath joined with kNodeDirName ("/var/lib/corwent/node").
base::Result<std::string> SystemStateDirPath();
// The user's configuration directory: $XDG_CONFIG_HOME when set and absolute,
// else $HOME/.config; an error when neither is known.
base::Result<std::string> UserConfigDir();

// Joins two path elements with the platform's separator and cleans the
// result; empty elements are dropped ("" when both are empty).
std::string JoinPath(std::string_view a, std::string_view b);
// The shortest lexically equivalent path: repeated separators folded, "."
// elements dropped, "inner/.." pairs removed, ".." at the root dropped, no
// trailing separator; "." for an empty path.
std::string CleanPath(std::string_view path);
// Whether two paths are the same once cleaned, ignoring (ASCII) letter case.
bool PathsEqualFold(std::string_view a, std::string_view b);

// What one look at a path shows, without following a link in its last
// element.
struct PathInfo {
  bool exists = false;
  bool is_link = false;     // a symbolic link (Windows: any reparse point)
  bool is_dir = false;
  bool is_regular = false;
  uint32_t owner_uid = 0;
  std::string owner_sid;    // Windows: the owner's SID ("S-1-5-18"); empty on Linux
  uint64_t nlink = 0;
  uint32_t mode = 0;        // permission bits
};

// Looks at path without following a final link. A missing path gives
// exists=false, not an error; other failures are errors.
base::Result<PathInfo> InspectPath(const std::string& path);
// Opens path itself (never a link's target) and reads its information from
// the open handle, so the answer is about what was opened. A link is refused
// with an error, as is a missing path.
base::Result<PathInfo> InspectEntryNoFollow(const std::string& path);
// Whether the owner is the system account or the administrators (uid 0).
bool OwnerIsSystem(const PathInfo& info);
// The owner in the form messages show ("uid 1000").
std::string OwnerText(const PathInfo& info);
// The command an administrator runs to give path and its contents to the
// system, as messages show it.
std::string TakeOverCommand(const std::string& path);

// Makes path belong to the system alone: owner root and mode 0700 for a
// directory, 0600 for a file. The change is made on an open handle of path
// itself, so a link swapped in meanwhile is refused, never followed. is_dir
// says which kind the caller expects; another kind is refused.
base::Error TakeOver(const std::string& path, bool is_dir);
// Creates path and any missing parents with mode; an existing directory is no
// error.
base::Error MkdirAll(const std::string& path, uint32_t mode);
// The names of the direct entries of a directory, sorted, without "." and
// "..". A link at path is refused.
base::Result<std::vector<std::string>> ListDir(const std::string& path);

// The program's arguments after its name, as UTF-8. On Windows argv holds
// them in the ANSI code page, so they are read again from the system's
// UTF-16 command line; elsewhere argv is taken as it is.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// The environment: empty when the variable is unset.
std::string Getenv(const std::string& name);
// Whether the variable is set (to any value, empty included).
bool LookupEnv(const std::string& name, std::string* value);

// The operating system's name as status reports carry it ("linux",
// "windows").
std::string RunningOS();

// How many processors this process may run on: its CPU affinity mask (a
// cpuset or `taskset` narrows it), at least 1.
int UsableCpuCount();

}  // namespace cwent::platform
