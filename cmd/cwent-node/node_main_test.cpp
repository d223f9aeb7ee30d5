#include "node_main.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "nodecmd_for_test.h"
#include "platform/local_api.h"

namespace cwent::nodecmd {
namespace {

using namespace nodecmd_testing;

TEST(RunAgentTest, RetriesFirstPassWithDoublingDelays) {
  auto sink = std::make_shared<Lines>();
  base::Logger log("cwent-node ", sink);
  int calls = 0;
  std::vector<base::Duration> waits;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto err = runAgent(
      ctx,
      [&](const base::Context&) -> base::Error {
        if (++calls < 8) return base::Error::New("fetch peers: boom");
        return {};
      },
      true, log,
      [&](const base::Context&, base::Duration d) {
        waits.push_back(d);
        return true;
      });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 8);
  using D = base::Duration;
  EXPECT_EQ(waits, (std::vector<D>{D::Seconds(2), D::Seconds(4), D::Seconds(8), D::Seconds(16), D::Seconds(30),
                                   D::Seconds(30), D::Seconds(30)}));
  ASSERT_FALSE(sink->get().empty());
  EXPECT_EQ(sink->get()[0], "first sync failed: fetch peers: boom; trying again in 2s");
  cancel();
}

TEST(RunAgentTest, WithoutWaitForJoinTheErrorEndsTheNode) {
  base::Logger log("cwent-node ", std::make_shared<Lines>());
  auto err = runAgent(
      base::Context::Background(), [](const base::Context&) { return base::Error::New("node has not been registered"); },
      false, log);
  EXPECT_EQ(err.message(), "node has not been registered");
}

TEST(RunAgentTest, StopDuringRetryEndsWithoutError) {
  base::Logger log("cwent-node ", std::make_shared<Lines>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto start = base::Monotonic::Now();
  auto err = runAgent(ctx, [](const base::Context&) { return base::Error::New("boom"); }, true, log);
  stopper.join();
  EXPECT_FALSE(err);
  EXPECT_LT(base::Monotonic::Now().Since(start), base::Duration::Seconds(1));
}

class JoinWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("cwent-join-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& json) { ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/node.json", json, 0600)); }
  std::string dir_;
};

TEST_F(JoinWaitTest, JoinedNeedsTokenAndNetwork) {
  EXPECT_FALSE(joined(dir_));
  write(R"({"node_id":"n1","node_auth_token":"t","networks":{}})");
  EXPECT_FALSE(joined(dir_));
  write(R"({"node_id":"n1","networks":{"net":"10.0.0.1"}})");
  EXPECT_FALSE(joined(dir_));
  write(R"({"node_id":"n1","node_auth_token":"t","networks":{"net":"10.0.0.1"}})");
  EXPECT_TRUE(joined(dir_));
}

TEST_F(JoinWaitTest, WaitsThenStarts) {
  auto sink = std::make_shared<Lines>();
  base::Logger log("cwent-node ", sink);
  write(R"({"node_id":"n1","node_auth_token":"t"})");
  std::thread joiner([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write(R"({"node_id":"n1","node_auth_token":"t","networks":{"net":"10.0.0.1"}})");
  });
  auto err = waitForJoin(base::Context::Background(), dir_, log, base::Duration::Milliseconds(50));
  joiner.join();
  EXPECT_FALSE(err);
  auto lines = sink->get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "not joined to a network yet: waiting for cwent join (" + dir_ + "/node.json)");
  EXPECT_EQ(lines[1], "joined: starting");
}

TEST_F(JoinWaitTest, StopEndsTheWait) {
  base::Logger log("cwent-node ", std::make_shared<Lines>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(waitForJoin(ctx, dir_, log, base::Duration::Milliseconds(10)).Is(base::kErrCanceled));
}

// Start-up failures that do not end the node, and the one that does.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("cwent-start-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A regular file where a directory is expected.
    file_ = dir_ + "/a-file";
    ASSERT_FALSE(base::WriteFileAtomic(file_, "x", 0600));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Ran {
    int code;
    std::string err;
  };
  static Ran runMain(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    int code = NodeMain(args);
    return {code, ::testing::internal::GetCapturedStderr()};
  }
  std::string dir_, file_;
};

TEST_F(StartupTest, LogFileThatCannotBeOpenedEndsTheNode) {
  auto r = runMain({"--state-dir", dir_ + "/state", "--local-api", "off", "--log-file", file_ + "/node.log"});
  EXPECT_EQ(r.code, 1);
  // "<local date and time> cwent-node: open log file: <why>"
  auto at = r.err.find(" cwent-node: open log file: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(base::Time::ParseRFC3339(r.err.substr(0, at)).ok()) << r.err;
  EXPECT_NE(r.err.find(file_), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST_F(StartupTest, StateDirectoryLockFailureIsPrintedAndStartUpGoesOn) {
  std::string log = dir_ + "/node.log";
  auto r = runMain({"--state-dir", file_, "--local-api", "off", "--path-mode", "Auto", "--log-file", log});
  EXPECT_EQ(r.err, "cwent-node: create state dir: " + file_ + " is not a directory\n");
  // Start-up went on to the log and to run, which refused the path mode.
  EXPECT_EQ(r.code, 1);
  auto text = base::ReadFileNoFollow(log);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find(" invalid --path-mode \"Auto\"\n"), std::string::npos) << *text;
}

TEST_F(StartupTest, LocalAPIThatCannotListenIsLoggedAndStartUpGoesOn) {
  struct Case {
    const char* name;
    std::string path;
    bool hold;  // served by another listener first
    std::string says = "";  // in the logged error
  };
  const std::vector<Case> cases = {
#ifdef _WIN32
      // Only a pipe name is served: any other value (OFF in capitals is no
      // "off") is no protected place.
      {"OFF", "OFF", false, "listen pipe OFF: not a named pipe path (\\\\.\\pipe\\...)"},
      {"a file path", dir_ + "\\node", false, "not a named pipe path"},
      {"the bare pipe prefix", "\\\\.\\pipe\\", false, "not a named pipe path"},
#else
      // wine lets a second server make an instance of a name already served.
      {"served by another", dir_ + "/held.sock", true},
      {"parent is a file", file_ + "/node.sock", false},
#endif
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<platform::StreamListener> held;
    if (tc.hold) {
      auto l = platform::ListenLocalAPI(tc.path);
      ASSERT_TRUE(l.ok()) << l.error().message();
      held = std::move(l).value();
    }
    auto sink = std::make_shared<Lines>();
    Options o;
    o.stateDir = dir_;
    o.pathMode = "direct";
    o.dataplane = "bogus";
    o.localAPI = tc.path;
    auto err = run(base::Context::Background(), std::make_shared<base::Logger>("cwent-node ", sink), o);
    // The dataplane is checked after the local API was tried.
    EXPECT_EQ(err.message(), "invalid --dataplane \"bogus\"");
    std::string want = "local API: not serving at " + o.localAPI + ": ";
    int found = 0;
    for (const auto& l : sink->get()) {
      if (l.rfind(want, 0) == 0 && l.size() > want.size() && l.find(tc.says) != std::string::npos) ++found;
      EXPECT_NE(l.rfind("local API: serving", 0), 0u) << l;
    }
    EXPECT_EQ(found, 1) << ::testing::PrintToString(sink->get());
  }
}

TEST_F(StartupTest, UserspaceStartUpRunsWithAndWithoutNames) {
  // No node.json: the first pass fails before any device is made, so this
  // needs no privileges. The userspace start-up runs up to the agent.
  for (bool dns : {true, false}) {
    auto sink = std::make_shared<Lines>();
    Options o;
    o.stateDir = dir_ + "/state-" + std::to_string(dns);
    o.iface = "cwtest0";
    o.listenPort = 51821;
    o.pathMode = "direct";
    o.dataplane = "userspace";
    o.localAPI = "off";
    o.dns = dns;
    o.syncEvery = base::Duration::Seconds(10);
    auto err = run(base::Context::Background(), std::make_shared<base::Logger>("cwent-node ", sink), o);
    ASSERT_TRUE(err) << "dns=" << dns;
    EXPECT_EQ(err.message().find("not built yet"), std::string::npos) << err.message();
    for (const auto& l : sink->get()) EXPECT_EQ(l.find("not built yet"), std::string::npos) << l;
  }
}

TEST(RunTest, InvalidPathModeIsRefused) {
  Options o;
  o.pathMode = "Auto";
  auto err = run(base::Context::Background(), std::make_shared<base::Logger>("x ", std::make_shared<Lines>()), o);
  EXPECT_EQ(err.message(), "invalid --path-mode \"Auto\"");
}

}  // namespace
}  // namespace cwent::nodecmd
