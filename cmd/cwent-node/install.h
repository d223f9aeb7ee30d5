#pragma once

// The install-time sub-commands (windows-setup, windows-teardown,
// windows-stop-tray), the trays' quit event that the node holds, and the
// firewall task that keeps the ICMPv4 echo rule for the overlay addresses.
//
// The system operations are replaceable function values (InstallOps); the
// defaults are the platform's.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/logger.h"
#include "base/time.h"
#include "platform/firewall.h"
#include "platform/service.h"
#include "platform/tray_ops.h"

namespace cwent::nodecmd {

// Where a sub-command prints its result.
using Writer = std::function<void(std::string_view)>;

using SignalTraysFunc = std::function<base::Result<std::function<void()>>(const std::string& event)>;
using ListTraysFunc = std::function<std::vector<int64_t>()>;
using KillPIDFunc = std::function<base::Error(int64_t pid)>;

struct InstallOps {
  platform::FirewallRunner netsh;  // absent: no firewall on this system
  std::function<base::Error(const std::string& service)> serviceRecovery;
  std::function<base::Result<std::string>()> selfPath;
  // Absent (any of the three): no trays on this system.
  SignalTraysFunc signalTrays;
  ListTraysFunc listTrays;
  KillPIDFunc killPID;

  // The platform's operations. Windows: netsh, the service manager, the
  // quit event and the process snapshot. Linux: nftables for the firewall,
  // the quit file and the process table for the trays; service recovery
  // fails with "service recovery is Windows-only".
  static InstallOps Default();
};

// What the service manager does when the node fails: restart after 5 s, 5 s
// and 30 s, the failure count reset after a day, also when the node stops by
// itself with an error.
platform::RecoveryActions NodeRecoveryActions();

// ---- Firewall rule names and argument lines ----

std::string udpRuleName(std::string_view iface, int64_t port);
std::string echoRuleName(std::string_view iface);
std::string deleteRuleLine(std::string_view rule);
std::string udpRuleLine(std::string_view rule, std::string_view program, int64_t port);
std::string echoRuleLine(std::string_view rule, const std::vector<std::string>& addrs);

// ---- Sub-commands ----

struct SetupOpts {
  std::string iface;
  std::string stateDir;
  int64_t listenPort = 0;
  std::string service;
  std::string logFile;
};

// The flag set of windows-setup or windows-teardown (named after it) bound
// to its options; the parser's messages go to out.
struct SetupFlagSet {
  explicit SetupFlagSet(const std::string& name) : fs(name) {}
  SetupOpts opts;
  base::FlagSet fs;
};
std::unique_ptr<SetupFlagSet> setupFlags(const std::string& name, const Writer& out);

// The writer for a result: out alone, or out and then one log line per
// write in log_file (appended, created 0600). The closing function closes
// the file.
std::pair<Writer, std::function<void()>> actionOutput(const Writer& out, const std::string& log_file);
// A writer that logs each write as one line, trailing line feeds removed.
Writer logLines(std::shared_ptr<base::Logger> log);

// Each takes the arguments after the sub-command name and gives the exit code.
int windowsSetup(const std::vector<std::string>& args, std::ostream& out, const InstallOps& ops = InstallOps::Default());
int windowsTeardown(const std::vector<std::string>& args, std::ostream& out,
                    const InstallOps& ops = InstallOps::Default());
int windowsStopTray(const std::vector<std::string>& args, std::ostream& out,
                    const InstallOps& ops = InstallOps::Default());

// ---- Trays ----

inline constexpr std::string_view kTrayQuitEvent = "Global\\CorwentTrayQuit";

struct StopTraysResult {
  int quit = 0;
  int ended = 0;
  base::Error eventErr;
};
// Asks the trays to quit through the event, waits up to wait (polling every
// poll) and ends the ones left.
StopTraysResult stopTrays(const ListTraysFunc& listTrays, const SignalTraysFunc& signalTrays,
                          const KillPIDFunc& killPID, const std::string& event, base::Duration wait,
                          base::Duration poll);

// Creates the event, or opens it when it exists; an existing event whose
// owner is not the system is refused, so no one else can hold the trays'
// signal. run_dir: see platform::CreateQuitEvent.
base::Result<std::unique_ptr<platform::QuitEvent>> createTrayQuitEvent(const std::string& name,
                                                                       const std::string& run_dir = "");
// Creates the default event and keeps it for the life of the process.
void holdTrayQuitEvent(base::Logger& log);
// Creates or opens the event and sets it; the function given back resets
// and closes it.
base::Result<std::function<void()>> signalTrays(const std::string& event, const std::string& run_dir = "");

// The IDs of the processes whose image name equals image ignoring case and
// whose image path is path (compared as paths, ignoring case): a program of
// that name elsewhere is not ours to end.
std::vector<int64_t> listImages(const std::vector<platform::ProcessEntry>& procs, std::string_view image,
                                std::string_view path);
// The running trays: the tray program beside this program.
std::vector<int64_t> listTrays();

// ---- Firewall task ----

// Keeps the echo rule in step with the overlay addresses every `every`
// (and once at once) until ctx ends.
void manageFirewall(const base::Context& ctx, const std::string& stateDir, const std::string& iface,
                    base::Logger& log, const platform::FirewallRunner& netsh = platform::DefaultFirewallRunner(),
                    base::Duration every = base::Duration::Seconds(15));
// One step: gives the addresses now applied.
std::vector<std::string> syncEchoRule(const platform::FirewallRunner& netsh, const std::string& iface,
                                      const std::vector<std::string>& last, const std::vector<std::string>& current,
                                      base::Logger& log);
// The device's overlay addresses from node.json, sorted; none without
// node.json. A node.json that cannot be read or decoded is an error (the
// caller keeps what it applied last).
base::Result<std::vector<std::string>> overlayAddrs(const std::string& stateDir);

}  // namespace cwent::nodecmd
