#pragma once

// For the fuzz targets of the state files: one scratch state directory per
// process, files written into it, and the command line run against it with
// its output captured and its exits turned into returns.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "deps.h"
#include "shell.h"

namespace cwent::fuzz {

class StateDir {
 public:
  StateDir() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() / ("cwent-fuzz-" + std::to_string(rd()))).string();
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    cli::Deps& d = cli::deps();
    d.now = [] { return base::Time::FromUnix(1714557600, 0); };
    d.sleep = [](base::Duration) {};
    d.defaultStateDir = [this] { return path_; };
    d.hostname = [] { return std::string("fuzz"); };
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }

  void Write(const std::string& name, std::string_view data) const {
    std::ofstream(path_ + "/" + name, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
  }
  void Remove(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(path_ + "/" + name, ec);
  }

  // Runs cwent with args; the exit code (also of a command that exits).
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    struct Exited {
      int code;
    };
    std::ostringstream o, e;
    std::istringstream in;
    const cli::Console saved = cli::console();
    const cli::ExitFunc saved_exit = cli::osExit, saved_hook = cli::exitHook;
    cli::console() = cli::Console{&o, &e, &in};
    cli::osExit = [](int code) { throw Exited{code}; };
    cli::exitHook = cli::osExit;
    int code;
    try {
      code = cli::Main(args);
    } catch (const Exited& x) {
      code = x.code;
    }
    cli::console() = saved;
    cli::osExit = saved_exit;
    cli::exitHook = saved_hook;
    if (out) *out = o.str();
    return code;
  }

 private:
  std::string path_;
};

}  // namespace cwent::fuzz
