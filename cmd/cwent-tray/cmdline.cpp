/*
 * Turns argument lists for joining and leaving a network into one Windows command line. The list
 * builders append fixed options to their input, and commandLine quotes each entry on its own.
 */
#include "cmdline.h"

#include "base/format.h"

namespace cwent::traycmd {

namespace {

std::string QuoteArg(std::string_view a) {
  if (a.empty()) return "\"\"";
  if (a.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(a);
  // Only blanks and tabs need enclosing quotes: a"b becomes a\"b without them.
  const bool enclose = a.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      out += c;
      continue;
    }
    // The run of backslashes is already in out once, so adding slashes + 1 gives 2n+1: one
    // backslash before a quote becomes three.
    if (c == '"') {
      // The backslashes before a quote are doubled and the quote escaped.
      out.append(slashes + 1, '\\');
    }
    slashes = 0;
    out += c;
  }
  if (enclose) {
    out.append(slashes, '\\');  // so that they do not escape the closing quote
    out += '"';
  }
  return out;
}

}  // namespace

std::string commandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    // An empty first argument yields "", so out is not empty afterwards.
    if (!out.empty()) out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

std::vector<std::string> runJoinArgs(const tray::JoinArgs& args, std::string_view state_dir) {
  std::vector<std::string> out = tray::Args(args);
  out.insert(out.end(), {"--wait", "15m", "--pause", "--state-dir", std::string(state_dir)});
  return out;
}

base::Result<std::vector<std::string>> leaveArgs(std::string_view network) {
  if (!tray::ValidNetworkID(network)) return base::Errorf("network ID %q not accepted", network);
  return std::vector<std::string>{"leave", std::string(network), "--pause"};
}

}  // namespace cwent::traycmd
