/*
 * Turns messages into timestamped lines and delivers them to a standard stream or to a
 * size-limited file. Print builds the whole line and passes it to the sink in one Write. The two
 * key sets sit in front of a Logger and suppress repeats. Locks are taken in the order set,
 * logger, sink, so a sink must not log through the logger that is calling it. RotatingFile
 * functions ending in Locked expect mu_ to be held.
 */
#include "base/logger.h"

#include <cstdio>

namespace cwent::base {
namespace {

class StdioSink : public LogSink {
 public:
  StdioSink(std::FILE* f, const char* name) : f_(f), name_(name) {}
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f_);
    // The flush makes buffered failures visible now, while the caller can still be told which
    // write failed.
    if (std::fflush(f_) != 0 || n != bytes.size()) {
      // The stream's error flag is sticky; clearing it keeps one lost line from marking later ones
      // as failed.
      std::clearerr(f_);
      return Errorf("write %s: short write", name_);
    }
    return Error();
  }

 private:
  std::mutex mu_;
  std::FILE* const f_;
  const char* const name_;
};

std::string ParentDir(const std::string& path) {
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.find_last_of('/');
#endif
  if (slash == std::string::npos) return "";
  // Keeps the root itself: /a.log gives /, while a.log gives an empty string and /var/a.log gives
  // /var.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

std::shared_ptr<LogSink> StdoutSink() {
  // One shared instance per stream means one mutex per stream, so loggers with different prefixes
  // do not interleave.
  static const auto sink = std::make_shared<StdioSink>(stdout, "/dev/stdout");
  return sink;
}

std::shared_ptr<LogSink> StderrSink() {
  static const auto sink = std::make_shared<StdioSink>(stderr, "/dev/stderr");
  return sink;
}

Logger::Logger(std::string prefix, std::shared_ptr<LogSink> sink, const Clock& clock)
    : prefix_(std::move(prefix)), sink_(std::move(sink)), clock_(clock) {}

void Logger::Print(std::string_view msg) {
  if (!sink_) return;
  // Taken before the clock is read, so lines reach the sink in the order their times were taken.
  std::lock_guard lock(mu_);
  std::string line = prefix_;
  line += clock_.Now().FormatLog();
  line += ' ';
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  // The line is lost when the sink fails; there is nowhere better to say so.
  (void)sink_->Write(line);
}

bool LogOnceSet::First(std::string_view key) {
  std::lock_guard lock(mu_);
  return seen_.emplace(key).second;
}

bool LogOnceSet::LogOnce(Logger& logger, std::string_view key, std::string_view msg) {
  std::lock_guard lock(mu_);
  if (!seen_.emplace(key).second) return false;
  // Printed with the set still locked; a second thread with the same key waits and then finds it
  // recorded.
  logger.Print(msg);
  return true;
}

void LogOnceSet::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end()) seen_.erase(it);
}

bool LogOnChangeSet::changedLocked(std::string_view key, std::string_view text) {
  auto it = last_.find(key);
  if (it == last_.end()) {
    last_.emplace(std::string(key), std::string(text));
    return true;
  }
  if (it->second == text) return false;
  it->second.assign(text);
  return true;
}

bool LogOnChangeSet::OnChange(std::string_view key, std::string_view text) {
  std::lock_guard lock(mu_);
  return changedLocked(key, text);
}

bool LogOnChangeSet::LogOnChange(Logger& logger, std::string_view key, std::string_view text) {
  // The line is printed under the lock, so lines for one key keep their order.
  std::lock_guard lock(mu_);
  if (!changedLocked(key, text)) return false;
  logger.Print(text);
  return true;
}

void LogOnChangeSet::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) last_.erase(it);
}

Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t limit) {
  if (limit <= 0) return Errorf("invalid log size limit %d", limit);
  if (std::string dir = ParentDir(path); !dir.empty()) {
    if (Error err = MkdirAll(dir, 0700)) return err;
  }
  std::shared_ptr<RotatingFile> f(new RotatingFile(path, limit));
  // Nobody else has the file yet; the lock meets OpenLocked's precondition.
  std::lock_guard lock(f->mu_);
  if (Error err = f->OpenLocked()) return err;
  return f;
}

RotatingFile::~RotatingFile() { Close(); }

Error RotatingFile::OpenLocked() {
  auto f = AppendOnlyFile::Open(path_, 0600);
  if (!f.ok()) return f.error();
  auto size = (*f)->Size();
  if (!size.ok()) {
    (*f)->Close();
    return size.error();
  }
  f_ = std::move(*f);
  // Starts from the existing file's size, so data from earlier runs counts toward the limit.
  size_ = *size;
  return Error();
}

Error RotatingFile::RotateLocked() {
  // Closed before the rename, since some platforms refuse to rename an open file.
  if (f_) {
    f_->Close();
    f_.reset();
  }
  std::string old = path_ + ".1";
  (void)RemoveFile(old);  // absent or not removable: the rename below decides
  if (Error err = RenameFile(path_, old); err && !IsNotExist(err)) return err;
  // The old contents are safe in old now; a failed open below must not
  // rotate again on the next write (that would remove them).
  size_ = 0;
  return OpenLocked();
}

Error RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // size_ survives a failed rotation, so the next write rotates again.
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_) {
    if (Error err = RotateLocked(); err && !f_) return err;
  }
  if (!f_) {
    if (Error err = OpenLocked()) return err;
  }
  size_t written = 0;
  Error err = f_->Write(bytes, &written);
  // Counts the bytes reported as written even on failure, so size_ includes partial writes.
  size_ += static_cast<int64_t>(written);
  return err;
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!f_) return Error();
  Error err = f_->Close();
  f_.reset();
  return err;
}

}  // namespace cwent::base
