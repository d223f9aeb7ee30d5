#pragma once

// What the node needs from the system to stop the trays: the trays' quit
// event, the process list and ending a process. On Windows the quit event is
// a named manual-reset event; on Linux it is a file in the node's run-time
// directory (set = the file exists).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace cwent::platform {

class QuitEvent {
 public:
  virtual ~QuitEvent() = default;  // closes the handle; the state stays as it is
  virtual base::Error Set() = 0;
  virtual base::Error Reset() = 0;
  // Whether the event existed before this open, and whether its owner is
  // the system (SYSTEM or Administrators; root on Linux).
  virtual bool Existed() const = 0;
  virtual bool OwnerIsSystem() const = 0;
};

// Creates the event not signalled, or opens it when it exists. The name is
// "Global\<word>", "Local\<word>" or "<word>" with word of
// ^[A-Za-z0-9_.-]{1,64}$. run_dir is where the Linux form keeps its file
// (empty: /run/corwent); Windows ignores it.
base::Result<std::unique_ptr<QuitEvent>> CreateQuitEvent(const std::string& name, const std::string& run_dir = "");

struct ProcessEntry {
  int64_t pid = 0;
  std::string image_name;  // the program's file name (Linux: the process's comm)
  std::string image_path;  // full path of the program; empty when it cannot be read
};

// One snapshot of the running processes; empty when none can be taken.
std::vector<ProcessEntry> ListProcesses();

// Ends the process at once (Windows: exit code 1; Linux: SIGKILL).
base::Error KillProcess(int64_t pid);

// The full path of this program.
base::Result<std::string> ExecutablePath();

// The tray program's file name ("cwent-tray.exe" on Windows, "cwent-tray" on Linux).
std::string TrayImageName();

}  // namespace cwent::platform
