#pragma once

// The command lines with which the tray starts the command line program
// elevated to join or leave a network.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tray/join_parse.h"

namespace cwent::traycmd {

// The arguments quoted as the Windows command-line parser expects them
// (CommandLineToArgvW undoes it) and joined with single blanks.
std::string commandLine(const std::vector<std::string>& args);

// The join: the request's arguments, then a wait for approval, a console
// that stays open at the end, and the system state directory.
std::vector<std::string> runJoinArgs(const tray::JoinArgs& args, std::string_view state_dir);
// The leave of one network, with the console kept open at the end. A
// network ID that is not valid is refused: "network ID %q not accepted".
base::Result<std::vector<std::string>> leaveArgs(std::string_view network);

}  // namespace cwent::traycmd
