#pragma once

// The firewall behind the node's install-time rules. Rules are described by
// the argument lines of the Windows firewall's command-line tool; a runner
// applies one line (on Windows by running that tool, on Linux as nftables
// rules in a table of our own).

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace cwent::platform {

using FirewallRunner = std::function<base::Error(const std::string& line)>;

// The platform's runner.
FirewallRunner DefaultFirewallRunner();

// The Windows form: runs netsh.exe of the system directory (given by
// system_dir) through run, with the raw command line made of the program's
// path in double quotes, a blank and the line, in a hidden window, and waits.
// An error when the system directory is unknown, netsh cannot start or it
// exits with a non-zero status; its output is not read.
FirewallRunner NetshRunner(std::function<base::Result<std::string>()> system_dir, base::ProcessRunner run);

// Linux: a runner that understands three line forms:
//   advfirewall firewall delete rule name=N
//   advfirewall firewall add rule name=N dir=in action=allow program="P" protocol=UDP localport=PORT profile=any
//   advfirewall firewall add rule name=N dir=in action=allow protocol=icmpv4:8,any localip=A,B profile=any
// and applies each to the chain named N of table "inet cwent" (an input
// hook chain holding that one rule; the program is not matched; N must be
// a letter followed by letters, digits, '_', '-' or '.'). nft runs
// as argv_prefix + {"nft", "-f", "-"} with the script on standard input.
FirewallRunner NftFirewallRunner(std::vector<std::string> argv_prefix = {});

}  // namespace cwent::platform
