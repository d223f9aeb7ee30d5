// The Windows process runner against a stand-in program of the test tree
// (tests/windows/proc_standin.cpp) where the POSIX cases use printf, sh, cat,
// tee and sleep: argument quoting, the search path, standard input, the
// environment, the time limit, the job that ends the program's children,
// and cancellation.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/win32.h"

namespace cwent::base {
namespace {

class ProcessWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CWENT_BINARY_DIR");
    if (bin == nullptr || *bin == 0) GTEST_SKIP() << "CWENT_BINARY_DIR not set (run through ctest)";
    dir_ = std::string(bin) + "\\tests\\windows";
    for (char& c : dir_) {
      if (c == '/') c = '\\';
    }
    standin_ = dir_ + "\\cwent_proc_standin.exe";
    ASSERT_NE(GetFileAttributesW(win32::Widen(standin_).c_str()), INVALID_FILE_ATTRIBUTES) << standin_;
  }
  ProcessOptions Standin(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {standin_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return o;
  }
  std::string dir_, standin_;
};

TEST_F(ProcessWinTest, ArgumentsOutputAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {"arguments are not split or expanded", {"args", "a b", "%PATH%", "*", "$HOME"}, "a b|%PATH%|*|$HOME|", "", 0},
      {"quotes and backslashes", {"args", "x\"y", "tail\\", "back\\\\\"slash", "\\\\srv\\share\\", "a\\b c\\"},
       "x\"y|tail\\|back\\\\\"slash|\\\\srv\\share\\|a\\b c\\|", "", 0},
      {"empty and blank arguments", {"args", "", " ", "\t"}, "| |\t|", "", 0},
      {"UTF-8", {"args", "J\xc3\xbcrgen", "\xd0\xae\xd1\x80\xd0\xb8\xd0\xb9"}, "J\xc3\xbcrgen|\xd0\xae\xd1\x80\xd0\xb8\xd0\xb9|",
       "", 0},
      {"separate stderr", {"streams"}, "out\n", "err\n", 3},
      {"exit code", {"exit", "42"}, "", "", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::Run(Standin(c.args));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->ExitError().ok(), c.code == 0);
  }
  EXPECT_EQ(base::Run(Standin({"exit", "3"}))->ExitError().message(), "exit status 3");

  ProcessOptions o = Standin({"interleave"});
  o.combine_output = true;
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(r->stderr_text, "");
}

// A bare name is looked up in the PATH the program gets (".exe" added),
// never in the working directory; a relative PATH entry is passed over.
TEST_F(ProcessWinTest, ProgramsAreLookedUpInThePathTheyGet) {
  ProcessOptions o;
  o.argv = {"cwent_proc_standin", "args", "found"};
  o.env = {{"Path", dir_}};
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stdout_text, "found|");

  o.env = {{"PATH", "C:\\cwent-nonexistent;tests\\windows;" + dir_ + "\\"}};
  r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stdout_text, "found|");

  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string message;
  } cases[] = {
      {"not in PATH", [&] {
         ProcessOptions p = o;
         p.env = {{"PATH", "C:\\cwent-nonexistent"}};
         return p;
       }(), "exec: \"cwent_proc_standin\": executable file not found in %PATH%"},
      {"only relative entries", [&] {
         ProcessOptions p = o;
         p.env = {{"PATH", "."}};
         return p;
       }(), "exec: \"cwent_proc_standin\": executable file not found in %PATH%"},
      {"missing path", [] {
         ProcessOptions p;
         p.argv = {"C:\\cwent-nonexistent\\prog.exe"};
         return p;
       }(), "exec: \"C:\\\\cwent-nonexistent\\\\prog.exe\": executable file not found in %PATH%"},
      {"nothing to run", ProcessOptions{}, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = base::Run(c.opts);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST_F(ProcessWinTest, StandardInput) {
  // More than a pipe buffer each way: the stand-in blocks writing unless
  // both pipes are read while its input is still being written.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  ProcessOptions o = Standin({"tee"});
  o.stdin_data = big;
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stdout_text, big);
  EXPECT_EQ(r->stderr_text, big);

  // Without input the program reads the end at once.
  r = base::Run(Standin({"cat"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "");

  // A program that never reads its input does not hold the runner up.
  o = Standin({"ignore-stdin"});
  o.stdin_data = big + big + big;
  r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ProcessWinTest, EnvironmentAdditions) {
  SetEnvironmentVariableW(L"CWENT_TEST_B", L"inherited");
  SetEnvironmentVariableW(L"CWENT_TEST_C", L"kept");
  ProcessOptions o = Standin({"env", "CWENT_TEST_A", "CWENT_TEST_B", "CWENT_TEST_C"});
  // The last of two same names wins; names compare without case.
  o.env = {{"CWENT_TEST_A", "first"}, {"cwent_test_b", "replaced"}, {"CWENT_TEST_A", "value with spaces"}};
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stdout_text, "value with spaces|replaced|kept|");
  SetEnvironmentVariableW(L"CWENT_TEST_B", nullptr);
  SetEnvironmentVariableW(L"CWENT_TEST_C", nullptr);

  o.env = {{"A=B", "x"}};
  EXPECT_EQ(base::Run(o).error().message(), "exec: invalid environment variable \"A=B\"");
}

// Whether the process with this ID has ended (or never existed), waiting up
// to a generous bound for the system to finish it.
bool Ended(const std::string& pid_text) {
  DWORD pid = static_cast<DWORD>(std::strtoul(pid_text.c_str(), nullptr, 10));
  if (pid == 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool ended = WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST_F(ProcessWinTest, TimeLimitEndsTheProgramAndItsChildren) {
  // The limits leave a busy machine's process starts (one, then two nested)
  // time to print before they pass.
  ProcessOptions o = Standin({"sleep", "120000"});
  o.timeout = Duration::Seconds(5);
  auto r = base::Run(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timed out after 5s");
  ASSERT_TRUE(IsProcessTimeout(r.error()));
  const ProcessResult* partial = r.error().As<ProcessResult>();
  EXPECT_EQ(partial->stdout_text, "started\n");  // what it wrote before the limit, and no more

  // The program's own child (which holds the output pipes too) ends with
  // the job.
  o = Standin({"spawn", "120000"});
  o.timeout = Duration::Seconds(10);
  r = base::Run(o);
  ASSERT_TRUE(IsProcessTimeout(r.error())) << r.error().message();
  std::string child = r.error().As<ProcessResult>()->stdout_text;
  while (!child.empty() && (child.back() == '\n' || child.back() == '\r')) child.pop_back();
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(Ended(child)) << "child " << child << " of the timed-out program still runs";

  // A program that ends in time is unaffected by its limit.
  o = Standin({"args", "quick"});
  o.timeout = Duration::Seconds(60);
  auto quick = base::Run(o);
  ASSERT_TRUE(quick.ok()) << quick.error().message();
  EXPECT_EQ(quick->stdout_text, "quick|");
}

TEST_F(ProcessWinTest, Cancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ProcessOptions o = Standin({"spawn", "120000"});
  o.ctx = ctx;
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto r = base::Run(o);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().message();
  EXPECT_FALSE(IsProcessTimeout(r.error()));

  // An already cancelled context starts nothing.
  auto done = base::Run(o);
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace cwent::base

#endif  // _WIN32
