/*
 * Turns the command line and environment into one run of the tray and an exit code. Main parses
 * the flags, answers help and version requests at once, and only then asks deps for a shell, which
 * goes either to the self-test or to run. The outside world is reached through MainDeps, so a test
 * can swap the streams, environment and shell. DefaultMainDeps supplies the real ones.
 */
#include "tray_main.h"

#include <cstdio>
#include <cstdlib>

#include "base/flags.h"
#include "base/format.h"
#include "base/version.h"
#include "platform/local_api.h"
#include "selftest.h"

namespace cwent::traycmd {

namespace {

void writeTo(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Flushed at once so that the text is out even when the stream is a buffered pipe or file.
  std::fflush(f);
}

}  // namespace

MainDeps DefaultMainDeps() {
  MainDeps d;
  d.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  d.out = [](std::string_view s) { writeTo(stdout, s); };
  d.err = [](std::string_view s) { writeTo(stderr, s); };
  d.new_shell = []() -> base::Result<std::shared_ptr<TrayShell>> {
    base::Result<std::unique_ptr<TrayShell>> s = NewSystemShell();
    if (!s.ok()) return s.error();
    // Ownership moves from unique to shared because MainDeps hands out shared shells, which lets a
    // test keep its own after Main returns.
    return std::shared_ptr<TrayShell>(std::move(s).value());
  };
  d.self_test = [](TrayShell& shell, const std::string& path, const std::string& lang_env) {
    return runSelfTest(shell, path, lang_env);
  };
  return d;
}

int Main(const std::vector<std::string>& args, const MainDeps& deps) {
  base::FlagSet fs("cwent-tray");
  fs.SetOutput(deps.err);
  RunOptions o;
  std::string self_test;
  bool version = false;
  // Read before parsing because it becomes the flag's default: -local-api wins over the variable,
  // and the variable over the platform's path. An empty variable counts as unset.
  std::string env_api = deps.getenv("CWENT_LOCAL_API");
  fs.StringVar(&o.local_api, "local-api", env_api.empty() ? platform::DefaultLocalAPIPath() : env_api,
               "the node's local API");
  fs.StringVar(&o.service, "service", "CorwentNode", "the node's Windows service, asked when the API doesn't answer");
  fs.StringVar(&o.status_file, "status-file", "",
               "read the status from this JSON file instead of the node (design checks and screenshots)");
  fs.DurationVar(&o.exit_after, "exit-after", base::Duration(), "quit after this long (tests)");
  fs.BoolVar(&o.open_menu, "open-menu", false, "open the menu once the icon is shown (screenshots)");
  fs.StringVar(&o.quit_event, "quit-event", "Global\\CorwentTrayQuit", "quit when the installer sets this event");
  fs.StringVar(&self_test, "self-test", "",
               "show every state in the notification area, check it, write a JSON report to this file, and quit");
  fs.BoolVar(&version, "version", false, "print version");
  // Help arrives as an error from Parse but is a success for the caller, hence 0. Other parse
  // errors give 2.
  if (base::Error err = fs.Parse(args)) return err.Is(base::kErrHelp) ? 0 : 2;
  if (version) {
    deps.out(base::Sprintf("cwent-tray %s\n", base::kVersion));
    return 0;
  }
  o.lang_env = deps.getenv("CWENT_TRAY_LANG");
  // A failure here isn't reported yet: each mode below adds its own prefix to the message. The
  // pointer keeps the shell alive until Main returns.
  base::Result<std::shared_ptr<TrayShell>> shell = deps.new_shell();
  if (!self_test.empty()) {
    // The self-test wins over a normal run, so the other run options have no effect with it. Only
    // the language setting is passed on.
    base::Error err = shell.ok() ? deps.self_test(**shell, self_test, o.lang_env) : shell.error();
    if (err) {
      deps.err(base::Sprintf("cwent-tray self-test: %s\n", err.message()));
      return 1;
    }
    return 0;
  }
  base::Error err = shell.ok() ? run(**shell, o, deps.run) : shell.error();
  if (err) {
    deps.err(base::Sprintf("cwent-tray: %s\n", err.message()));
    return 1;
  }
  return 0;
}

}  // namespace cwent::traycmd
