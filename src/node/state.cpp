#include "node/state.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/system.h"

namespace cwent::node {
namespace {

using base::Take;

constexpr std::string_view kStateFileName = "node.json";
constexpr std::string_view kStateDirEnv = "CWENT_STATE_DIR";
// The ProgramData environment variable stands in when the known folder is
// unknown; it exists only where the application's directory is spelled so.
constexpr std::string_view kProgramDataEnv = "ProgramData";
constexpr std::string_view kProgramDataAppDir = "Corwent";
constexpr std::string_view kLocalFallbackDir = ".corwent";

base::Result<LocalState> DecodeLocalState(const nlohmann::json& j) {
  LocalState s;
  base::Error err;
  (err = Take(base::GetString(j, "node_id"), &s.NodeID)) || (err = Take(base::GetString(j, "name"), &s.Name)) ||
      (err = Take(base::GetString(j, "control_url"), &s.ControlURL)) ||
      (err = Take(base::GetString(j, "identity_public_key"), &s.IdentityPublicKey)) ||
      (err = Take(base::GetString(j, "identity_private_key"), &s.IdentityPrivateKey)) ||
      (err = Take(base::GetString(j, "node_auth_token"), &s.NodeAuthToken)) ||
      (err = Take(base::GetStringMap(j, "networks"), &s.Networks));
  if (err) return err;
  return s;
}

// checkExistingDir: a path that exists must be a plain directory that the
// system owns; anything else could be steered by another account.
base::Error CheckExistingDir(const std::string& path) {
  base::Result<platform::PathInfo> info = platform::InspectPath(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return base::Error();
  if (info->is_link) {
    return base::Errorf("%s is a link or junction (reparse point), not a plain directory: remove it (an administrator)",
                        path);
  }
  if (!info->is_dir) return base::Errorf("%s is not a directory", path);
  if (!platform::OwnerIsSystem(*info)) {
    return base::Errorf(
        "%s is owned by %v, not SYSTEM or Administrators, so another account may control it: an administrator "
        "removes it or takes it over (%s), then starts again",
        path, platform::OwnerText(*info), platform::TakeOverCommand(path));
  }
  return base::Error();
}

base::Error LockPath(const std::string& path, bool is_dir) {
  if (base::Error err = platform::TakeOver(path, is_dir)) return base::Errorf("lock %s: %w", path, err);
  return base::Error();
}

base::Error LockDir(const std::string& path) {
  if (base::Error err = CheckExistingDir(path)) return err;
  if (base::Error err = platform::MkdirAll(path, 0700)) return err;
  return LockPath(path, true);
}

// checkEntry then lockPath for one direct entry of the state directory.
base::Error LockEntry(const std::string& path) {
  base::Result<platform::PathInfo> seen = platform::InspectPath(path);
  if (!seen.ok()) return seen.error();
  if (seen->is_link) return base::Errorf("%s is a link or junction (reparse point): remove it (an administrator)", path);
  // The decision is made on what an open of the name itself shows, so a link
  // swapped in after the look above is refused, not followed. The platform's
  // errors already read "open <path>: <reason>".
  base::Result<platform::PathInfo> info = platform::InspectEntryNoFollow(path);
  if (!info.ok()) return info.error();
  if (!info->is_dir && info->nlink >= 2) {
    return base::Errorf("%s has %d hard links: remove it (an administrator)", path, info->nlink);
  }
  // A socket, FIFO or device holds no state and cannot be opened to take it
  // over (a unix socket refuses every open); it is left as it is.
  if (!info->is_dir && !info->is_regular) return base::Error();
  return LockPath(path, info->is_dir);
}

}  // namespace

base::Result<LocalState> Load(const std::string& dir) {
  std::string path = platform::JoinPath(dir, kStateFileName);
  base::Result<std::string> data = base::ReadFileNoFollow(path);
  if (!data.ok()) return data.error();
  // The whole file must be one JSON value: trailing bytes mean a file caught
  // in the middle of a rewrite.
  if (base::Result<std::string> whole = base::CompactJson(*data); !whole.ok()) return whole.error();
  base::Result<nlohmann::json> value = base::ParseFirstJson(*data);
  if (!value.ok()) return value.error();
  return DecodeLocalState(*value);
}

std::string DefaultStateDir() {
  std::string env = platform::Getenv(std::string(kStateDirEnv));
  if (!env.empty() && !platform::IsElevated()) return env;
  if (base::Result<std::string> sys = platform::SystemStateDirPath(); sys.ok() && !sys->empty()) return *sys;
  if (std::string data = platform::Getenv(std::string(kProgramDataEnv)); !data.empty()) {
    return platform::JoinPath(platform::JoinPath(data, kProgramDataAppDir), platform::kNodeDirName);
  }
  if (base::Result<std::string> cfg = platform::UserConfigDir(); cfg.ok() && !cfg->empty()) {
    return platform::JoinPath(*cfg, platform::kAppDirName);
  }
  return std::string(kLocalFallbackDir);
}

base::Result<std::string> SystemStateDir() { return platform::SystemStateDirPath(); }

base::Error LockStateDir(const std::string& dir) {
  base::Result<std::string> sys = SystemStateDir();
  if (!sys.ok()) return LockStateDirWith(dir, sys.error());
  base::Result<std::string> parent = platform::SystemStateParentPath();
  if (!parent.ok()) return LockStateDirWith(dir, parent.error());
  return LockStateDirWith(dir, SystemStatePaths{*sys, *parent});
}

base::Error LockStateDirWith(const std::string& dir, const base::Result<SystemStatePaths>& system) {
  // The system state directory's parent is the system's too: handle it
  // first, or an account that owns it could swap the directory beneath.
  if (system.ok() && platform::PathsEqualFold(dir, system->dir)) {
    if (base::Error err = LockDir(system->parent)) return err;
  }
  if (base::Error err = LockDir(dir)) return err;
  base::Result<std::vector<std::string>> names = platform::ListDir(dir);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    if (base::Error err = LockEntry(platform::JoinPath(dir, name))) return err;
  }
  return base::Error();
}

base::Result<base::IPv4Addr> OverlayAddress(const std::string& text) {
  base::Result<base::IPv4Addr> addr = base::IPv4Addr::Parse(text);
  if (!addr.ok() || addr->IsUnspecified() || addr->IsLoopback() || addr->IsMulticast() ||
      addr->IsLimitedBroadcast()) {
    return base::Errorf("%q is not a valid overlay address", text);
  }
  return *addr;
}

}  // namespace cwent::node
