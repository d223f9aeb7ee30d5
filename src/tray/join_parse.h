#pragma once

// Finds a join request in text pasted into the join dialog (a join link or a
// "cwent join" command, often with text around it), checks every value and
// gives the arguments for the command line's join sub-command.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cwent::tray {

struct JoinArgs {
  std::string Network;
  std::string Control;
  std::string Token;
  std::string EnrollToken;  // optional
  std::string Name;         // optional
  friend bool operator==(const JoinArgs&, const JoinArgs&) = default;
};

// The join request in the pasted text; every field of the result is valid.
// The error's message is one of the fixed texts below, for the user.
base::Result<JoinArgs> ParseJoin(std::string_view text);

// The checks every join request passes, first failure wins: network ID,
// control address, join key, then the enrolment token and the device name
// when they are set.
base::Error validate(const JoinArgs& a);
// An http(s) control address without user information, query, fragment or
// path, that the command line accepts without its plain-http allowance.
base::Error checkControl(std::string_view address);
// Letters, digits, "_" and "-", 1 to 64 of them, not beginning with "-".
bool ValidNetworkID(std::string_view id);

// The command line's arguments: join, the network, --control, --token, then
// --enroll-token and --name when set.
std::vector<std::string> Args(const JoinArgs& a);

// The pieces of ParseJoin, for tests.
// Words split at blanks, tabs and line breaks; quotes of either kind group
// without escapes. Dashes typed by word processors read as "--".
base::Result<std::vector<std::string>> splitCommand(std::string_view text);
// A word naming the command line program, with or without a path.
bool isCwent(std::string_view word);
// The join links in text, left to right.
std::vector<std::string_view> FindJoinLinks(std::string_view text);
// Where each "cwent join" command starts in text, left to right.
std::vector<size_t> FindJoinCommands(std::string_view text);

}  // namespace cwent::tray
