/*
 * Picks the command to run from the first argument and settles how the process ends. Main either
 * returns 0 after a command that came back, or hands a code to exitWith, which calls exitHook and
 * then osExit as a fallback. For join and leave the hook may be swapped first, so that later exits
 * through exitWith, those of fatalIf included, use the new one. Flag errors take the other way
 * out, exitDirect, which never looks at the hook.
 */
#include "shell.h"

#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "base/version.h"
#include "nattest/command.h"
#include "commands.h"

namespace cwent::cli {

Console& console() {
  // Built on the first call and handed out by reference, so a stream pointer swapped by a caller
  // takes effect at the next Out() or Err().
  static Console c{&std::cout, &std::cerr, &std::cin};
  return c;
}
std::ostream& Out() { return *console().out; }
std::ostream& Err() { return *console().err; }

ExitFunc osExit = [](int code) {
  Out().flush();
  Err().flush();
  std::exit(code);
};

// Looks up osExit when it is called, so replacing osExit later also changes where this hook ends.
ExitFunc exitHook = [](int code) { osExit(code); };

void exitWith(int code) {
  exitHook(code);
  // A hook must not return; if one does, end anyway.
  osExit(code);
  // Reached only if osExit returns; coming back from a [[noreturn]] function would be undefined
  // behaviour.
  std::abort();
}

void exitDirect(int code) {
  osExit(code);
  std::abort();
}

void fatalIf(const base::Error& err) {
  if (!err) return;
  Err() << "error: " << err.message() << "\n";
  exitWith(1);
}

const std::string& usage() {
  static const std::string text =
      "Corwent CLI\n"
      "\n"
      "Usage:\n"
      "  cwent join <network-id> --control <url> --token <join-key> [--name <node-name>] [--pause]\n"
      "                 (--pause: wait for Enter before exiting, for a window opened by the tray)\n"
      "                 (a joined device stays with its control: a join at another one is refused)\n"
      "                 (plain http only to a local or private IP address, or with --insecure-http)\n"
      "  cwent join <network-id> --control <url> --token <join-token> --enroll-token <token> [--name "
      "<node-name>]   (v0.7 tokens)\n"
      "  cwent leave <network-id> [--pause]\n"
      "  cwent reauth --enroll-token <token>\n"
      "  cwent status [--local [--json]]   (--local: the running node's local API, no admin rights needed)\n"
      "  cwent peers [network-id]\n"
      "  cwent routes [--json]\n"
      "  cwent path [peer] [--json]\n"
      "  cwent path-history [peer] [--json]\n"
      "  cwent endpoints [--json]\n"
      "  cwent nat-test [--port N] [--json] [--server host:port ...]\n"
      "  cwent version\n";
  return text;
}

void prepareFlags(base::FlagSet& fs) {
  fs.SetOutput([](std::string_view text) { Err() << text; });
}

// Prints nothing itself; the flag set writes through the output that prepareFlags gave it.
void parseOrExit(base::FlagSet& fs, std::span<const std::string> args) {
  base::Error err = fs.Parse(args);
  if (!err) return;
  exitDirect(err.Is(base::kErrHelp) ? 0 : 2);
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    Out() << usage() << "\n";
    exitWith(2);
  }
  // Needs the empty check above, since args[0] does not exist without arguments.
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "join" || cmd == "leave") {
    bool pause = false;
    rest = takePause(rest, &pause);
    if (pause) exitHook = pausingExit(cmd);
    if (cmd == "join") cmdJoin(rest);
    exitWith(cmdLeave(rest));
  }
  if (cmd == "reauth") {
    cmdReauth(rest);
    return 0;
  }
  if (cmd == "status") {
    cmdStatus(rest);
    return 0;
  }
  if (cmd == "peers") {
    cmdPeers(rest);
    return 0;
  }
  if (cmd == "routes") exitWith(cmdRoutes(rest));
  if (cmd == "path") {
    cmdPath(rest);
    return 0;
  }
  if (cmd == "path-history") {
    cmdPathHistory(rest);
    return 0;
  }
  if (cmd == "endpoints") {
    cmdEndpoints(rest);
    return 0;
  }
  if (cmd == "nat-test") {
    // The NAT test gets its output as two callbacks, which look up the current stream at each
    // write.
    exitWith(nattest::RunNatTest(
        rest, [](std::string_view t) { Out() << t; }, [](std::string_view t) { Err() << t; }));
  }
  if (cmd == "version") {
    Out() << "cwent " << base::kVersion << "\n";
    return 0;
  }
  Out() << usage() << "\n";
  exitWith(2);
}

}  // namespace cwent::cli
