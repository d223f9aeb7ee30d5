#pragma once

// The shell of the cwent program: dispatch by sub-command, the usage text,
// the process-wide exit hook and the error exit. Commands write through
// console() so that tests can capture what they print, and end the process
// through exitHook (which --pause replaces) or, where a command simply
// finishes, by returning its code.

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace cwent::cli {

struct Console {
  std::ostream* out;
  std::ostream* err;
  std::istream* in;
};
// Standard output, standard error and standard input unless replaced.
Console& console();
std::ostream& Out();
std::ostream& Err();

using ExitFunc = std::function<void(int)>;
// Ends the process with the code after flushing the console. Tests replace
// it with one that throws.
extern ExitFunc osExit;
// The process-wide exit hook; initially the plain process exit (osExit).
extern ExitFunc exitHook;

// Ends through exitHook.
[[noreturn]] void exitWith(int code);
// Ends through osExit, bypassing the hook (flag parsers that exit by
// themselves).
[[noreturn]] void exitDirect(int code);

// Nothing without an error; else "error: <message>" on standard error and
// exitWith(1).
void fatalIf(const base::Error& err);

// The usage text, each line ended by a line feed.
const std::string& usage();

// A flag set whose messages go to the console's standard error.
void prepareFlags(base::FlagSet& fs);
// Parses args; a flag error ends the process directly with 2, a request
// for help with 0 (Go's ExitOnError).
void parseOrExit(base::FlagSet& fs, std::span<const std::string> args);

// Runs the sub-command named by args[0] (args without the program name) and
// gives the code of a command that simply finishes.
int Main(const std::vector<std::string>& args);

}  // namespace cwent::cli
