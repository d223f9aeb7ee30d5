#pragma once

// The program's logger: each line is "<prefix><UTC yyyy/mm/dd hh:mm:ss> <message>\n",
// handed to its sink in one Write so a line never splits (across rotated
// files, or between threads). A failed write loses that line only.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/time.h"

namespace cwent::base {

// Where log lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Standard output and standard error; each Write is flushed.
std::shared_ptr<LogSink> StdoutSink();
std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  // clock must outlive the logger. A null sink discards every line.
  Logger(std::string prefix, std::shared_ptr<LogSink> sink, const Clock& clock = SystemClock());

  // Logs msg as one line; a final "\n" in msg is not doubled.
  void Print(std::string_view msg);

  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Print(Sprintf(format, args...));
  }

  const std::string& prefix() const { return prefix_; }

 private:
  const std::string prefix_;
  const std::shared_ptr<LogSink> sink_;
  const Clock& clock_;
  std::mutex mu_;
};

// A set of keys logged once for the lifetime of the set. The check, the
// insertion and the write happen under one lock, so two threads reaching the
// same condition log it once.
class LogOnceSet {
 public:
  // true the first time key is seen.
  bool First(std::string_view key);
  // Logs msg when key is new; true when it logged.
  bool LogOnce(Logger& logger, std::string_view key, std::string_view msg);
  // Forgets key, so that its next LogOnce logs again.
  void Forget(std::string_view key);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_;
};

// For conditions logged again only when their text changes: remembers the last
// text per key.
class LogOnChangeSet {
 public:
  // true when text differs from the last text recorded for key (or key has
  // none); records text.
  bool OnChange(std::string_view key, std::string_view text);
  // Logs text when it changed for key; true when it logged.
  bool LogOnChange(Logger& logger, std::string_view key, std::string_view text);
  // Forgets key (the condition cleared): its next text logs again, even the
  // same one as before.
  void Forget(std::string_view key);

 private:
  // OnChange's test and record, with mu_ held.
  bool changedLocked(std::string_view key, std::string_view text);

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;
};

// The log file: appended to, mode 0600, moved to "<path>.1" before a write
// that would take a non-empty file past the limit. Thread-safe.
class RotatingFile : public LogSink {
 public:
  ~RotatingFile() override;

  // Writes bytes, rotating first when the file holds data and the bytes
  // would take it past the limit. A write into an empty file never rotates.
  // After a failed rotation or open the next write tries to open again.
  Error Write(std::string_view bytes) override;
  Error Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t limit);
  RotatingFile(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}
  Error OpenLocked();
  Error RotateLocked();

  std::mutex mu_;
  const std::string path_;
  const int64_t max_;
  std::unique_ptr<AppendOnlyFile> f_;
  int64_t size_ = 0;
};

// The node's log size limit: 10 MiB.
inline constexpr int64_t kLogFileLimit = 10485760;

// Creates the file's directory (0700, with parents) and opens the file. A
// limit that is not positive is refused.
Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t limit);

}  // namespace cwent::base
