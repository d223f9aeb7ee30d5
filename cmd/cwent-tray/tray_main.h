#pragma once

// The cwent-tray program: its flags, defaults, help texts and exit codes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "app.h"
#include "shell.h"

namespace cwent::traycmd {

struct MainDeps {
  // An environment variable's value ("" when unset).
  std::function<std::string(const char*)> getenv;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  std::function<base::Result<std::shared_ptr<TrayShell>>()> new_shell;
  // The self-test mode writing its report to path.
  std::function<base::Error(TrayShell& shell, const std::string& path, const std::string& lang_env)> self_test;
  RunDeps run;
};
// The real environment, standard streams, system shell and self-test.
MainDeps DefaultMainDeps();

// 0 done (also when another tray runs, and after a self-test whose report
// was written), 1 failure, 2 bad flags.
int Main(const std::vector<std::string>& args, const MainDeps& deps);

}  // namespace cwent::traycmd
