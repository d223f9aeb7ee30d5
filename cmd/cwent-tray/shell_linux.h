#pragma once

// The tray's shell on Linux, which has no notification area of ours: the
// icon, menu, dialogs and clipboard are kept in memory and what the
// notification area would show is written as lines of text; the
// single-instance lock is a locked file in the user's run-time directory,
// the quit event the file that the node's platform layer sets in its
// run-time directory. Nobody answers a menu or a dialog: a menu chooses
// nothing, a modal dialog is cancelled and the leave confirmation says no.

#ifndef _WIN32

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell.h"

namespace cwent::traycmd {

struct LinuxShellOptions {
  // Where the node keeps the quit file (empty: /run/corwent).
  std::string run_dir;
  // Where the single-instance lock file goes (empty: $XDG_RUNTIME_DIR when
  // it is absolute, else /tmp with the user's ID in the file name).
  std::string lock_dir;
  // Receives the lines of what is shown (empty: standard output).
  std::function<void(std::string_view)> out;
};

std::unique_ptr<TrayShell> NewLinuxShell(LinuxShellOptions opts);

// The quit file of an event name ("Global\<word>", "Local\<word>" or
// "<word>", word of [A-Za-z0-9_.-]{1,64}) in run_dir.
base::Result<std::string> quitFilePath(const std::string& name, const std::string& run_dir);

}  // namespace cwent::traycmd

#endif  // _WIN32
