#pragma once

// Starting a program and waiting for it, with its output captured.
//
// The argv form is the default: the program gets exactly those arguments and
// no shell is involved, so outside text in an argument stays one argument.
// The raw command line form hands the text to the platform's command
// interpreter (/bin/sh -c on POSIX) and exists only for fixed, trusted
// command texts; never build one from outside input.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cwent::base {

struct ProcessOptions {
  // argv[0] is the program; without a slash it is looked up in PATH.
  std::vector<std::string> argv;
  // Used only when argv is empty.
  std::string command_line;
  // Windows programs that read their own command line (netsh): with argv
  // holding the program alone (a full path), the command line is that path
  // in double quotes, a blank and this text as it is, without quoting and
  // without the command interpreter. POSIX has no such form: refused.
  std::string raw_arguments;
  // Bytes for the program's standard input; without, it reads nothing (EOF).
  std::optional<std::string> stdin_data;
  // Variables added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Zero: no limit. At the limit the program and its process group are killed.
  Duration timeout;
  // Cancellation kills the program and its process group too.
  Context ctx = Context::Background();
  // Standard error goes into stdout_text, interleaved as written.
  bool combine_output = false;
};

struct ProcessResult {
  std::string stdout_text;
  std::string stderr_text;  // empty with combine_output
  // The exit status; -1 when a signal ended the program.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  // Set in the payload of a time-limit error (see Run).
  bool timed_out = false;

  bool Success() const { return exit_code == 0; }
  // Success for exit code 0, else "exit status 3" or "signal: killed"-like text.
  Error ExitError() const;
};

// Runs the program to its end. A program that ran is a success whatever its
// exit code (see ProcessResult::ExitError). Errors: a program that could not
// start ("exec: \"x\": executable file not found in $PATH"); the time limit
// ("timed out after 200ms", carrying the partial ProcessResult with timed_out
// set, found with err.As<ProcessResult>()); the context's error when ctx ends.
Result<ProcessResult> Run(const ProcessOptions& options);

// The replaceable form of Run, through which the programs' command lines are
// tested.
using ProcessRunner = std::function<Result<ProcessResult>(const ProcessOptions&)>;

// Whether err is Run's time-limit error.
inline bool IsProcessTimeout(const Error& err) {
  const ProcessResult* r = err.As<ProcessResult>();
  return r != nullptr && r->timed_out;
}

// Run or a stand-in for it: the collaborators that start programs take one,
// so their exact command lines and inputs can be checked without the programs.
using Runner = std::function<Result<ProcessResult>(const ProcessOptions&)>;

// The directory of the system's own programs (Windows: the system directory,
// as GetSystemDirectoryW reports it). An error elsewhere: nothing on POSIX
// should name a program by that place.
Result<std::string> SystemDirectory();

}  // namespace cwent::base
