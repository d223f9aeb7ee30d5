#pragma once

// Test support that builds on both platforms: environment variables set for
// a scope, and fresh temporary directories.

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace cwent::base::testing {

// Sets (value) or removes (nullptr) an environment variable.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable on Windows; there is no empty one.
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Rereads TZ after SetEnv changed it.
inline void ReloadTimeZone() {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

// Sets a variable for the scope and puts the old state back at its end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnv(name, value);
  }
  ~ScopedEnv() { SetEnv(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A new, empty directory under the system's temporary place ("" when none
// could be made), named after prefix.
inline std::string MakeTempDir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p =
        base / (prefix + "-" + std::to_string(seed % 1000000007ULL) + "-" + std::to_string(counter.fetch_add(1)));
    if (std::filesystem::create_directory(p, ec)) return p.generic_string();
  }
  return "";
}

// A fresh directory removed, with everything in it, at the end of the scope.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix = "cwent-test") : path(MakeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace cwent::base::testing
