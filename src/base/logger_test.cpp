/*
 * Checks log line formatting, logging once per key, logging on changed text, and a size-limited
 * log file that moves its content to a ".1" backup. A fake clock fixes the timestamps, and a sink
 * that keeps each Write apart shows where one line ends and the next begins. The file tests use
 * real files in a temporary directory made and removed around each test. An Error converts to true
 * on failure, so ASSERT_FALSE around a Write or Close means that the call succeeded.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace cwent::base {
namespace {

namespace fs = std::filesystem;

// Records every Write call separately.
class RecordingSink : public LogSink {
 public:
  // Copies the bytes, since the view need not outlive the call. The lock is needed because the
  // concurrency tests log from eight threads into one sink.
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return Error();
  }
  // Returns a copy made under the lock, so a caller can walk the list without holding it.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

Time At(int64_t unix_sec) { return Time::FromUnix(unix_sec, 0); }

TEST(LoggerTest, LineFormat) {
  FakeClock clock(At(1714557600));  // 2024-05-01T10:00:00Z
  auto sink = std::make_shared<RecordingSink>();
  Logger log("cwent-node ", sink, clock);
  log.Print("shutting down");
  // 3725 s is 1 h 2 min 5 s, which takes 10:00:00 to 11:02:05. The extra 999 ms must be cut off:
  // rounding would show 11:02:06.
  clock.Advance(Duration::Seconds(3725) + Duration::Milliseconds(999));
  log.Print("ends in a newline\n");
  log.Printf("path: peer=%s rtt=%v", "laptop", Duration::Milliseconds(1500));
  // An empty text still gives a full line: prefix, time, the blank after it and a newline.
  log.Print("");
  log.Print("two\nlines");
  EXPECT_EQ(sink->writes(), (std::vector<std::string>{
                                "cwent-node 2024/05/01 10:00:00 shutting down\n",
                                "cwent-node 2024/05/01 11:02:05 ends in a newline\n",
                                "cwent-node 2024/05/01 11:02:05 path: peer=laptop rtt=1.5s\n",
                                "cwent-node 2024/05/01 11:02:05 \n",
                                "cwent-node 2024/05/01 11:02:05 two\nlines\n",
                            }));
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  FakeClock clock(At(0));
  auto sink = std::make_shared<RecordingSink>();
  Logger log("p ", sink, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto writes = sink->writes();
  // 8 threads times 200 lines: one Write for each line, none lost or merged.
  ASSERT_EQ(writes.size(), 1600u);
  for (const auto& w : writes) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(w.rfind("p 1970/01/01 00:00:00 thread ", 0), 0u) << w;
    // The first newline must also be the last byte, which rules out two lines sharing one Write.
    ASSERT_EQ(w.find('\n'), w.size() - 1) << w;
  }
}

TEST(LogOnceSetTest, OncePerKeyUnderConcurrency) {
  FakeClock clock(At(0));
  auto sink = std::make_shared<RecordingSink>();
  Logger log("", sink, clock);
  LogOnceSet once;
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // i % 10 gives ten keys, so the 800 calls try each key 80 times and exactly one of those
        // may return true.
        if (once.LogOnce(log, "gone:net" + std::to_string(i % 10), "network gone")) ++logged;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(logged.load(), 10);
  EXPECT_EQ(sink->writes().size(), 10u);

  EXPECT_TRUE(once.First("fresh"));
  EXPECT_FALSE(once.First("fresh"));
  EXPECT_FALSE(once.LogOnce(log, "fresh", "x")) << "First and LogOnce share the set";
  // Forgetting a key makes it new again, so the next call logs.
  once.Forget("fresh");
  EXPECT_TRUE(once.LogOnce(log, "fresh", "again"));
}

TEST(LogOnChangeSetTest, LogsWhenTextChanges) {
  FakeClock clock(At(0));
  auto sink = std::make_shared<RecordingSink>();
  Logger log("", sink, clock);
  LogOnChangeSet changes;
  struct Step {
    const char* key;
    const char* text;
    bool forget_first;
    bool want;
  } steps[] = {
      {"publish", "error A", false, true},
      {"publish", "error A", false, false},  // same text: quiet
      {"publish", "error B", false, true},   // different text: again
      {"other", "error B", false, true},     // keys are independent
      {"publish", "error A", false, true},   // back to an earlier text still changes
      {"publish", "error A", true, true},    // after a success the same failure logs again
  };
  int expected_writes = 0;
  for (const auto& s : steps) {
    // Runs before the step's own call. In the last step "error A" is already the stored text and
    // would stay quiet without it.
    if (s.forget_first) changes.Forget(s.key);
    EXPECT_EQ(changes.LogOnChange(log, s.key, s.text), s.want) << s.key << " " << s.text;
    if (s.want) ++expected_writes;
  }
  EXPECT_EQ(static_cast<int>(sink->writes().size()), expected_writes);

  LogOnChangeSet plain;
  // An empty text for an unknown key is a change: having no text yet must differ from having
  // stored an empty one.
  EXPECT_TRUE(plain.OnChange("k", ""));
  EXPECT_FALSE(plain.OnChange("k", ""));
  EXPECT_TRUE(plain.OnChange("k", "x"));
}

// Gives each test its own directory and a log path two levels below it. SetUp leaves those levels
// out, so either the opening call or the test itself has to create them.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("cwent-log-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(dir_);
    path_ = (dir_ / "logs" / "sub" / "cwent-node.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file reads as an empty string, just like an empty file; tests that care about the
  // difference ask fs::exists.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Returns null after reporting a failure, because a gtest ASSERT cannot be used in a function
  // that returns a value. Callers stop the test with their own ASSERT_TRUE(f).
  std::shared_ptr<RotatingFile> Open(int64_t limit) {
    auto f = OpenRotatingFile(path_, limit);
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? *f : nullptr;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(RotatingFileTest, RefusesBadLimit) {
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    auto f = OpenRotatingFile(path_, limit);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "invalid log size limit " + std::to_string(limit));
  }
  // The limit has to be checked before the first directory is made.
  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "nothing created for a refused limit";
}

TEST_F(RotatingFileTest, CreatesDirectoriesAndFileWithModes) {
  auto f = Open(kLogFileLimit);
  ASSERT_TRUE(f);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; };
  EXPECT_EQ(mode(dir_ / "logs"), 0700u);
  EXPECT_EQ(mode(dir_ / "logs" / "sub"), 0700u);
  EXPECT_EQ(mode(path_), 0600u);
}

// A write rotates when the file is not empty and its size plus the line exceeds the limit: 900 +
// 100 = 1000 stays, 900 + 101 = 1001 rotates. An empty file takes a line of 5000 bytes whole,
// since rotating first would gain no room.
TEST_F(RotatingFileTest, RotationBoundaries) {
  constexpr int64_t kLimit = 1000;
  struct Case {
    const char* name;
    size_t existing;  // bytes in the file before the write
    bool old_backup;  // a cwent-node.log.1 exists already
    size_t line;      // bytes written
    bool rotates;
  } cases[] = {
      {"exactly reaches the limit", 900, false, 100, false},
      {"one byte past the limit", 900, true, 101, true},
      {"empty file takes an oversized line", 0, false, 5000, false},
      {"full file, one more byte", 1000, false, 1, true},
      {"one byte file, huge line", 1, false, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files, so a backup found later comes from this case.
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "logs" / "sub");
    std::string before(c.existing, 'o');
    { std::ofstream(path_, std::ios::binary) << before; }
    // The temporary stream is closed at the end of the statement, so its bytes are in the file
    // before the log is opened.
    if (c.old_backup) std::ofstream(path_ + ".1") << "older";
    auto f = Open(kLimit);
    ASSERT_TRUE(f);
    std::string line(c.line, 'n');
    ASSERT_FALSE(f->Write(line));
    if (c.rotates) {
      // The backup holds the former content alone; an "older" backup is replaced, not appended to.
      EXPECT_EQ(Slurp(path_ + ".1"), before);
      EXPECT_EQ(Slurp(path_), line);
    } else {
      EXPECT_EQ(Slurp(path_), before + line);
      EXPECT_EQ(fs::exists(path_ + ".1"), c.old_backup);
    }
    EXPECT_FALSE(f->Close());
  }
}

TEST_F(RotatingFileTest, RotatesAtTheNodeLogLimit) {
  // The node's own limit: 100 bytes short takes a 100-byte line.
  fs::create_directories(dir_ / "logs" / "sub");
  { std::ofstream(path_, std::ios::binary) << std::string(kLogFileLimit - 100, 'o'); }
  auto f = Open(kLogFileLimit);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write(std::string(100, 'n')));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path_)), kLogFileLimit);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  // The file now stands exactly at the limit, so a single byte is enough to rotate it.
  ASSERT_FALSE(f->Write("x"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path_ + ".1")), kLogFileLimit);
  EXPECT_EQ(Slurp(path_), "x");
}

TEST_F(RotatingFileTest, LoggerLinesNeverSplit) {
  auto f = Open(100);
  ASSERT_TRUE(f);
  FakeClock clock(At(0));
  Logger log("cwent-node ", f, clock);
  // Each line is 31 + 10 + 1 = 42 bytes: two fit, the third rotates.
  for (int i = 0; i < 7; ++i) log.Printf("line %04d.", i);
  std::string cur = Slurp(path_), old = Slurp(path_ + ".1");
  EXPECT_EQ(cur, "cwent-node 1970/01/01 00:00:00 line 0006.\n");
  EXPECT_EQ(old,
            "cwent-node 1970/01/01 00:00:00 line 0004.\n"
            "cwent-node 1970/01/01 00:00:00 line 0005.\n");
}

TEST_F(RotatingFileTest, FailedRotationFailsWriteAndRecovers) {
  auto f = Open(10);
  ASSERT_TRUE(f);
  // Fills the file exactly to its limit, so each later write needs a rotation first.
  ASSERT_FALSE(f->Write("0123456789"));
  // A non-empty directory named like the backup makes the rename fail.
  fs::create_directory(path_ + ".1");
  std::ofstream(path_ + ".1/keep") << "x";
  Error err = f->Write("lost");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename "), std::string::npos) << err.message();
  // Still blocked: the next write tries the rotation again and fails again.
  EXPECT_TRUE(f->Write("lost too"));
  fs::remove_all(path_ + ".1");
  ASSERT_FALSE(f->Write("back"));
  // The backup has only the first ten bytes: neither failed write left anything in the file.
  EXPECT_EQ(Slurp(path_ + ".1"), "0123456789");
  EXPECT_EQ(Slurp(path_), "back");
}

TEST_F(RotatingFileTest, WriteAfterCloseReopens) {
  auto f = Open(1000);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("a"));
  ASSERT_FALSE(f->Close());
  // Close is not final: the next write opens the file again and appends, keeping "a".
  ASSERT_FALSE(f->Write("b"));
  EXPECT_EQ(Slurp(path_), "ab");
}

TEST_F(RotatingFileTest, RefusesSymlink) {
  fs::create_directories(dir_ / "logs" / "sub");
  // The link points at a name that does not exist, so following it would create the target, which
  // the last check would notice.
  fs::create_symlink(dir_ / "target", path_);
  auto f = OpenRotatingFile(path_, 1000);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(kErrSymlink)) << f.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

}  // namespace
}  // namespace cwent::base
