#pragma once

// Log sinks, fakes and a temporary directory shared by the node program's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "install.h"

namespace cwent::nodecmd::nodecmd_testing {

class MemorySink : public base::LogSink {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Keeps each log line without the prefix and time stamp
// "cwent-node yyyy/mm/dd hh:mm:ss " and the line feed.
struct Lines : base::LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Error Write(std::string_view b) override {
    std::lock_guard lk(mu);
    lines.emplace_back(b.substr(31, b.size() - 32));
    return {};
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

class TempDir {
 public:
  TempDir() {
    path_ = ::testing::TempDir() + "/cwent_install_test_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records the firewall lines; a line that starts with fail_prefix fails.
struct FakeNetsh {
  std::vector<std::string> lines;
  std::string fail_prefix = "\x01";
  platform::FirewallRunner runner() {
    return [this](const std::string& line) -> base::Error {
      lines.push_back(line);
      if (line.rfind(fail_prefix, 0) == 0) return base::Error::New("netsh failed");
      return {};
    };
  }
};

inline InstallOps FakeOps(FakeNetsh& netsh) {
  InstallOps ops;
  ops.netsh = netsh.runner();
  ops.serviceRecovery = [](const std::string&) { return base::Error(); };
  ops.selfPath = [] { return base::Result<std::string>(std::string("C:\\Program Files\\Corwent\\cwent-node.exe")); };
  return ops;
}

}  // namespace cwent::nodecmd::nodecmd_testing
