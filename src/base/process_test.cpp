#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cwent::base {
namespace {

ProcessOptions Argv(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(ProcessTest, CapturesOutputAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string out, err;
    int code;
  } cases[] = {
      {"echo", {"echo", "hello", "world"}, "hello world\n", "", 0},
      {"arguments are not split or expanded", {"printf", "%s|", "a b", "$HOME", "*"}, "a b|$HOME|*|", "", 0},
      {"separate stderr", {"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3},
      {"false", {"false"}, "", "", 1},
      {"absolute path", {"/bin/sh", "-c", "exit 42"}, "", "", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::Run(Argv(c.argv));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->Success(), c.code == 0);
    EXPECT_EQ(r->ExitError().ok(), c.code == 0);
  }
  EXPECT_EQ(base::Run(Argv({"sh", "-c", "exit 3"}))->ExitError().message(), "exit status 3");
}

TEST(ProcessTest, SignalExit) {
  auto r = base::Run(Argv({"sh", "-c", "kill -TERM $$"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, 15);
  EXPECT_EQ(r->ExitError().message(), "signal: terminated");
}

TEST(ProcessTest, StdinIsFedAndLargeOutputDoesNotDeadlock) {
  // More than a pipe buffer each way: cat blocks writing unless both pipes
  // are served at once.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  ProcessOptions o = Argv({"sh", "-c", "tee /dev/stderr"});
  o.stdin_data = big;
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stdout_text, big);
  EXPECT_EQ(r->stderr_text, big);

  o = Argv({"cat"});
  o.stdin_data = std::string();
  r = base::Run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "");

  // Without stdin data the program reads end of file at once.
  r = base::Run(Argv({"cat"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "");
}

TEST(ProcessTest, ProgramThatIgnoresStdin) {
  // The program exits without reading: the pending input is dropped and this
  // process survives the broken pipe.
  ProcessOptions o = Argv({"true"});
  o.stdin_data = std::string(1 << 20, 'x');
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessTest, CombinedOutput) {
  ProcessOptions o = Argv({"sh", "-c", "echo one; echo two >&2; echo three"});
  o.combine_output = true;
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(r->stderr_text, "");
}

TEST(ProcessTest, EnvironmentAdditions) {
  ProcessOptions o = Argv({"sh", "-c", "printf '%s|%s' \"$CWENT_TEST_A\" \"$HOME\""});
  o.env = {{"CWENT_TEST_A", "first"}, {"HOME", "/replaced"}, {"CWENT_TEST_A", "value with spaces"}};
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "value with spaces|/replaced");

  o.env = {{"BAD=NAME", "x"}};
  EXPECT_FALSE(base::Run(o).ok());
  o.env = {{"", "x"}};
  EXPECT_FALSE(base::Run(o).ok());
}

TEST(ProcessTest, CommandLineRunsThroughShell) {
  ProcessOptions o;
  o.command_line = "echo a | tr a b";
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "b\n");
}

TEST(ProcessTest, StartFailures) {
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string message;
  } cases[] = {
      {"not in PATH", Argv({"cwent-no-such-program"}),
       "exec: \"cwent-no-such-program\": executable file not found in $PATH"},
      {"missing path", Argv({"/nonexistent/prog"}), "exec: \"/nonexistent/prog\": no such file or directory"},
      {"nothing to run", ProcessOptions{}, "exec: no command"},
      {"raw arguments", [] {
         ProcessOptions o = Argv({"/bin/true"});
         o.raw_arguments = "a \"b\"";
         return o;
       }(), "exec: a raw argument text needs Windows"},
  };
  for (const auto& c : cases) {
    auto r = base::Run(c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A PATH given to the program is the one it is looked up in.
  ProcessOptions o = Argv({"sh", "-c", "true"});
  o.env = {{"PATH", "/nonexistent"}};
  EXPECT_FALSE(base::Run(o).ok());
}

TEST(ProcessTest, TimeLimitKillsProgramAndGroup) {
  // The shell's child keeps the pipes open; killing only the shell would
  // leave Run waiting for it.
  ProcessOptions o = Argv({"sh", "-c", "echo started; sleep 10; echo never"});
  o.timeout = Duration::Milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timed out after 200ms");
  EXPECT_TRUE(IsProcessTimeout(r.error()));
  const ProcessResult* partial = r.error().As<ProcessResult>();
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(partial->timed_out);
  EXPECT_EQ(partial->stdout_text, "started\n");
  EXPECT_EQ(partial->signal, 9);
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(10));  // the grandchild's sleep was not waited for

  // The program's own children die with it.
  o = Argv({"sh", "-c", "sleep 10 & echo $!; wait"});
  o.timeout = Duration::Milliseconds(200);
  r = base::Run(o);
  ASSERT_TRUE(IsProcessTimeout(r.error())) << r.error().message();
  std::string child = r.error().As<ProcessResult>()->stdout_text;
  while (!child.empty() && child.back() == '\n') child.pop_back();
  ASSERT_FALSE(child.empty());
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // kill -0 fails once the process no longer exists (an unreaped zombie
    // still counts, so allow the reaper a moment).
    auto probe = base::Run(Argv({"sh", "-c", "kill -0 " + child + " 2>/dev/null && ! grep -q '^State:.*Z' /proc/" + child + "/status"}));
    ASSERT_TRUE(probe.ok());
    gone = probe->exit_code != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "child " << child << " of the timed-out program still runs";

  // A program that ends in time is unaffected by its limit.
  o = Argv({"echo", "quick"});
  o.timeout = Duration::Seconds(60);
  auto quick = base::Run(o);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->stdout_text, "quick\n");
}

TEST(ProcessTest, TimeLimitAfterOutputClosed) {
  // The program closes its output but keeps running.
  ProcessOptions o = Argv({"sh", "-c", "exec >/dev/null 2>&1; sleep 10"});
  o.timeout = Duration::Milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(o);
  EXPECT_TRUE(IsProcessTimeout(r.error())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // before the sleep's end
}

TEST(ProcessTest, Cancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ProcessOptions o = Argv({"sleep", "10"});
  o.ctx = ctx;
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(o);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().message();
  EXPECT_FALSE(IsProcessTimeout(r.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // before the sleep's end

  // An already cancelled context starts nothing.
  auto done = base::Run(o);
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace cwent::base
