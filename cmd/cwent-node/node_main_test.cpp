/*
 * Checks start-up at several levels: the first-pass retry and the wait for a join on their own,
 * then NodeMain and run driven into early failures, then the wiring inside run, watched through a
 * subclass of Makers. Log output goes to a Lines sink and is compared as text, so changing a
 * message in the node breaks tests here. The fixtures work in temporary directories that carry the
 * process id and are cleared before and after each test. The wiring tests replace the agent with a
 * recorder whose Run returns at once; that return is what lets run go on to its releases.
 */
#include "node_main.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "dns/device.h"
#include "nodecmd_for_test.h"
#include "platform/local_api.h"
#include "tunmux/fake_tun_for_test.h"

namespace cwent::nodecmd {
namespace {

using namespace nodecmd_testing;

// The sleep handed in only records its delays, so the whole back-off is checked without real
// waiting.
TEST(RunAgentTest, RetriesFirstPassWithDoublingDelays) {
  auto sink = std::make_shared<Lines>();
  base::Logger log("cwent-node ", sink);
  int calls = 0;
  std::vector<base::Duration> waits;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto err = runAgent(
      ctx,
      [&](const base::Context&) -> base::Error {
        // Seven tries fail and the eighth succeeds, which gives seven waits: 2, 4, 8 and 16 s,
        // then 30 s three times, because the next doubling would be 32 s and is cut to the limit.
        if (++calls < 8) return base::Error::New("fetch peers: boom");
        return {};
      },
      true, log,
      [&](const base::Context&, base::Duration d) {
        // True means the wait ran its full length, so the loop goes on to the next try.
        waits.push_back(d);
        return true;
      });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 8);
  using D = base::Duration;
  EXPECT_EQ(waits, (std::vector<D>{D::Seconds(2), D::Seconds(4), D::Seconds(8), D::Seconds(16), D::Seconds(30),
                                   D::Seconds(30), D::Seconds(30)}));
  ASSERT_FALSE(sink->get().empty());
  // The message names the delay that is about to start, so the first one says 2s and not the
  // doubled value.
  EXPECT_EQ(sink->get()[0], "first sync failed: fetch peers: boom; trying again in 2s");
  cancel();
}

// With wait_for_join false the error of the only try comes back with its text unchanged.
TEST(RunAgentTest, WithoutWaitForJoinTheErrorEndsTheNode) {
  base::Logger log("cwent-node ", std::make_shared<Lines>());
  auto err = runAgent(
      base::Context::Background(), [](const base::Context&) { return base::Error::New("node has not been registered"); },
      false, log);
  EXPECT_EQ(err.message(), "node has not been registered");
}

// No sleep is passed, so the default one runs and really waits. The stop after 100 ms falls well
// inside the first delay of 2 s.
TEST(RunAgentTest, StopDuringRetryEndsWithoutError) {
  base::Logger log("cwent-node ", std::make_shared<Lines>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture copies cancel out of the structured binding, which C++17 does not let a
  // lambda capture by its plain name.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  int calls = 0;
  auto err = runAgent(
      ctx,
      [&](const base::Context&) {
        ++calls;
        return base::Error::New("boom");
      },
      true, log);
  // A std::thread that is destroyed while still joinable ends the whole process, so the join comes
  // before the test can leave.
  stopper.join();
  // The stop ended the first 2 s wait: no second try, no error.
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
}

// Gives each test an empty state directory. There is no node.json until write() is called, so a
// test starts as a device that has not joined.
class JoinWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("cwent-join-" + std::to_string(::getpid()))).string();
    // An earlier process with the same id may have left a directory behind; an old node.json in it
    // would make joined() true too early.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The assertion leaves only write() itself. A test goes on after a failed write and then fails
  // at its own checks.
  void write(const std::string& json) { ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/node.json", json, 0600)); }
  std::string dir_;
};

// Goes through the four states: no file, a token without a network, a network without a token, and
// both. Only the last one counts as joined.
TEST_F(JoinWaitTest, JoinedNeedsTokenAndNetwork) {
  EXPECT_FALSE(joined(dir_));
  // The networks key is present but empty, so looking for the key alone would give the wrong
  // answer here.
  write(R"({"node_id":"n1","node_auth_token":"t","networks":{}})");
  EXPECT_FALSE(joined(dir_));
  write(R"({"node_id":"n1","networks":{"net":"10.0.0.1"}})");
  EXPECT_FALSE(joined(dir_));
  write(R"({"node_id":"n1","node_auth_token":"t","networks":{"net":"10.0.0.1"}})");
  EXPECT_TRUE(joined(dir_));
}

// Completes node.json from a second thread while waitForJoin is polling, and checks that the wait
// notices it.
TEST_F(JoinWaitTest, WaitsThenStarts) {
  auto sink = std::make_shared<Lines>();
  base::Logger log("cwent-node ", sink);
  // A token without networks: the first check has to fail, or the waiting message would not be
  // logged at all.
  write(R"({"node_id":"n1","node_auth_token":"t"})");
  std::thread joiner([this] {
    // At one check every 50 ms, about three checks pass before the file is complete. That only two
    // lines are expected in the end shows that the waiting message is logged once and not at each
    // check.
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

// The context has ended before the wait begins and the directory holds no node.json. Unlike
// runAgent, which turns a stop into no error, waitForJoin hands back the context's own error, so
// its caller can tell a stop from a join.
TEST_F(JoinWaitTest, StopEndsTheWait) {
  base::Logger log("cwent-node ", std::make_shared<Lines>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(waitForJoin(ctx, dir_, log, base::Duration::Milliseconds(10)).Is(base::kErrCanceled));
}

// A userspace node without its local API.
Options userspaceOptions(const std::string& state_dir, bool dns) {
  // A bare Options holds none of the flag defaults, since those are set by DefineFlags. Tests that
  // call run directly have to fill in the fields themselves.
  Options o;
  o.stateDir = state_dir;
  o.iface = "cwtest0";
  o.listenPort = 51821;
  o.pathMode = "direct";
  o.dataplane = "userspace";
  o.localAPI = "off";
  o.dns = dns;
  o.syncEvery = base::Duration::Seconds(10);
  return o;
}

// Start-up failures that do not end the node, and the one that does.
class StartupTest : public ::testing::Test {
 protected:
  // The test's name is part of the path, so each test of this fixture gets a directory of its own.
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("cwent-start-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A regular file where a directory is expected.
    file_ = dir_ + "/a-file";
    // Paths below this file cannot be created or opened. Unlike a missing permission, that also
    // holds when the tests run as a privileged user.
    ASSERT_FALSE(base::WriteFileAtomic(file_, "x", 0600));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Ran {
    int code;
    std::string err;
  };
  // Runs the whole program inside the test process and gives back its exit code with everything it
  // wrote to stderr.
  static Ran runMain(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    // The capture ends when its text is fetched, so NodeMain has to return first.
    int code = NodeMain(args);
    return {code, ::testing::internal::GetCapturedStderr()};
  }
  std::string dir_, file_;
};

// The log path lies below a regular file, so opening it fails. With no log to write to, the reason
// has to appear on stderr.
TEST_F(StartupTest, LogFileThatCannotBeOpenedEndsTheNode) {
  auto r = runMain({"--state-dir", dir_ + "/state", "--local-api", "off", "--log-file", file_ + "/node.log"});
  EXPECT_EQ(r.code, 1);
  // "<local date and time> cwent-node: open log file: <why>"
  auto at = r.err.find(" cwent-node: open log file: ");
  // The position is used as a length below; npos would make substr take the whole text and hide
  // the real failure.
  ASSERT_NE(at, std::string::npos) << r.err;
  // Everything ahead of the match must parse as one time, so nothing else may be printed before
  // this line.
  EXPECT_TRUE(base::Time::ParseRFC3339(r.err.substr(0, at)).ok()) << r.err;
  // The reason's wording differs between systems, so only the path in it is checked.
  EXPECT_NE(r.err.find(file_), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// The state directory is a regular file, so it cannot be created. The capitalised path mode then
// gives run a known reason to end, which proves that start-up got that far.
TEST_F(StartupTest, StateDirectoryLockFailureIsPrintedAndStartUpGoesOn) {
  std::string log = dir_ + "/node.log";
  auto r = runMain({"--state-dir", file_, "--local-api", "off", "--path-mode", "Auto", "--log-file", log});
  // Compared as a whole: with --log-file set, the later path mode error must go to the file and
  // not to stderr.
  EXPECT_EQ(r.err, "cwent-node: create state dir: " + file_ + " is not a directory\n");
  // Start-up went on to the log and to run, which refused the path mode.
  EXPECT_EQ(r.code, 1);
  // That the file can be read shows that the log was opened after the failure with the state
  // directory.
  auto text = base::ReadFileNoFollow(log);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find(" invalid --path-mode \"Auto\"\n"), std::string::npos) << *text;
}

// Each case gives run an address it cannot serve. The failure has to be logged exactly once, and
// run has to go on to its next check.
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
    // Declared outside the if so that the first listener still holds the address while run tries
    // to take it.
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
    // An unknown dataplane ends run soon after the local API step, so no node is really started.
    o.dataplane = "bogus";
    o.localAPI = tc.path;
    auto err = run(base::Context::Background(), std::make_shared<base::Logger>("cwent-node ", sink), o);
    // The dataplane is checked after the local API was tried.
    EXPECT_EQ(err.message(), "invalid --dataplane \"bogus\"");
    std::string want = "local API: not serving at " + o.localAPI + ": ";
    int found = 0;
    for (const auto& l : sink->get()) {
      // rfind with position 0 matches only at the start of the line. The size check refuses a line
      // that stops after the colon and gives no reason.
      if (l.rfind(want, 0) == 0 && l.size() > want.size() && l.find(tc.says) != std::string::npos) ++found;
      EXPECT_NE(l.rfind("local API: serving", 0), 0u) << l;
    }
    // Exactly one, so neither a silent failure nor a repeated message passes.
    EXPECT_EQ(found, 1) << ::testing::PrintToString(sink->get());
  }
}

TEST_F(StartupTest, UserspaceStartUpRunsWithAndWithoutNames) {
  // No node.json: the first pass fails before any device is made, so this
  // needs no privileges. The userspace start-up runs up to the agent.
  for (bool dns : {true, false}) {
    auto sink = std::make_shared<Lines>();
    // The flag becomes "1" or "0" in the path, so the second round does not meet state left by the
    // first.
    Options o = userspaceOptions(dir_ + "/state-" + std::to_string(dns), dns);
    auto err = run(base::Context::Background(), std::make_shared<base::Logger>("cwent-node ", sink), o);
    // Only that there is an error is fixed here, not which one; the checks below rule out a single
    // wording, in the error and in the log.
    ASSERT_TRUE(err) << "dns=" << dns;
    EXPECT_EQ(err.message().find("not built yet"), std::string::npos) << err.message();
    for (const auto& l : sink->get()) EXPECT_EQ(l.find("not built yet"), std::string::npos) << l;
  }
}

// The userspace start-up's wiring, watched through its makers: what is built
// on the one overlay socket, what --dns adds, what a mapping change reaches,
// and the order of the releases. The parts are the real ones; the agent is a
// recorder that runs the test's checks as its first pass.
class WiringTest : public ::testing::Test {
 protected:
  // The shared record of wake-ups and releases in the order they happened. The lock allows for
  // entries from other threads, as the parts around the recorder are real.
  struct Events {
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string e) {
      std::lock_guard lk(mu);
      list.push_back(std::move(e));
    }
    // Gives back a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> get() {
      std::lock_guard lk(mu);
      return list;
    }
  };

  // Stands in for the agent: it runs the test's checks at the two moments that matter, the first
  // pass and the close, and writes down what reaches it.
  class RecordingAgent : public agent::Agent {
   public:
    RecordingAgent(Events& events, std::function<void()> first_pass, std::function<void()> closing)
        : events_(events), first_pass_(std::move(first_pass)), closing_(std::move(closing)) {}
    // Neither waits nor looks at the context, and returns an error each time. Whether run reports
    // that error or treats the end as an orderly stop then depends only on the context.
    base::Error Run(const base::Context&, base::Duration) override {
      first_pass_();
      return base::Error::New("first pass failed");
    }
    base::Error Reconcile() override { return {}; }
    void Wake(bool force) override { events_.add(force ? "wake, forced" : "wake"); }
    agent::Health Health() const override { return {}; }
    void Close() override {
      // Recorded before closing_ runs, so a wake-up caused by closing_ appears after "agent
      // closed" in the list.
      events_.add("agent closed");
      closing_();
    }

   private:
    // Refers to the events member of Watching, which is declared first there and is therefore
    // destroyed after the agent.
    Events& events_;
    std::function<void()> first_pass_, closing_;
  };

  // Calls the real makers and keeps what they return, so the parts can be examined after run has
  // ended. Netcheck and NewAgent are the exceptions: they do not call the base class. An empty
  // optional or null pointer afterwards means that maker was not used.
  class Watching : public Makers {
   public:
    Events events;
    std::vector<std::shared_ptr<overlaysock::Conn>> conns;
    std::optional<engine::Options> engine_options;
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<dns::Server> names;
    std::shared_ptr<overlaysock::Conn> relay_conn;
    std::vector<netcheck::Binder*> netcheck_binders;
    std::optional<agent::Deps> deps;
    // Held here as well, so that a hook left behind after run could still
    // reach it.
    std::shared_ptr<RecordingAgent> agent;
    // NewAgent copies both functions into the agent, so a test has to set them before it calls
    // run.
    std::function<void()> first_pass = [] {}, closing = [] {};

    std::shared_ptr<overlaysock::Conn> NewConn(overlaysock::Logf logf) override {
      // A list and not a single pointer, so that a second socket would show up in the count.
      conns.push_back(Makers::NewConn(std::move(logf)));
      return conns.back();
    }
    std::shared_ptr<engine::Engine> NewEngine(engine::Options o) override {
      // Copied first, because the next line moves the options into the real constructor.
      engine_options = o;
      engine = Makers::NewEngine(std::move(o));
      return engine;
    }
    std::shared_ptr<dns::Server> NewServer(std::shared_ptr<dns::Resolver> r, std::shared_ptr<dns::OSConfig> os,
                                           std::shared_ptr<base::Logger> log) override {
      names = Makers::NewServer(std::move(r), std::move(os), std::move(log));
      return names;
    }
    decltype(agent::Deps::NewRelay) NewRelays(std::shared_ptr<overlaysock::Conn> conn) override {
      relay_conn = conn;
      return Makers::NewRelays(std::move(conn));
    }
    base::Result<netcheck::Report> Netcheck(netcheck::Binder& binder, const netcheck::Options&) override {
      // Only the address is kept, to compare it with the socket. Returning an error keeps the test
      // off the network.
      netcheck_binders.push_back(&binder);
      return base::Error::New("no reflectors here");
    }
    base::Result<std::shared_ptr<agent::Agent>> NewAgent(std::shared_ptr<base::Logger>, agent::Config,
                                                         agent::Deps d) override {
      // The dependencies carry the wiring under test, so they are kept; the logger and the
      // configuration are dropped.
      deps = std::move(d);
      agent = std::make_shared<RecordingAgent>(events, first_pass, closing);
      return std::shared_ptr<agent::Agent>(agent);
    }
    void CloseNames(dns::Server& n) override {
      // Recorded before the real close, so the list gives the order in which the releases begin.
      events.add("names closed");
      Makers::CloseNames(n);
    }
    void CloseEngine(engine::Engine& e) override {
      events.add("engine closed");
      Makers::CloseEngine(e);
    }
  };

  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("cwent-wiring-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Options userspace(bool dns) const {
    Options o = userspaceOptions(dir_, dns);
    // These tests expect a relay factory and a net check among the agent's dependencies, so the
    // direct mode of userspaceOptions is replaced.
    o.pathMode = "auto";
    return o;
  }
  std::string dir_;
};

// Runs the same start-up with and without names. The socket, relay and net check wiring must be
// equal in both; only the names server, the device wrapper and one release differ.
TEST_F(WiringTest, UserspaceStartUpWiresItsPartsToTheOneSocket) {
  for (bool dns : {true, false}) {
    SCOPED_TRACE(dns ? "with --dns" : "without --dns");
    // A fresh watcher for each round, so that counts and events start from nothing.
    Watching make;
    // The first pass: a net check, then a changed NAT mapping.
    make.first_pass = [&] {
      // A failed assertion leaves only this lambda. Run then goes on, and the checks after it
      // still execute.
      ASSERT_EQ(make.conns.size(), 1u);
      ASSERT_TRUE(make.deps && make.deps->Netcheck);
      // Goes through the agent's dependency to Watching::Netcheck, which notes the binder and
      // fails, hence the expected false.
      EXPECT_FALSE(make.deps->Netcheck(netcheck::Options{}).ok());
      make.conns[0]->mappingChanged();
    };
    // A mapping change while the agent closes still reaches it.
    make.closing = [&] { make.conns[0]->mappingChanged(); };
    auto err = run(base::Context::Background(), std::make_shared<base::Logger>("cwent-node ", std::make_shared<Lines>()),
                   userspace(dns), make);
    EXPECT_EQ(err.message(), "first pass failed");
    ASSERT_EQ(make.conns.size(), 1u);
    const auto& conn = make.conns[0];
    // After run the socket's hook is gone, though the agent still lives.
    conn->mappingChanged();

    // The engine's transport, the relay sessions and the net check: all on that socket.
    ASSERT_TRUE(make.engine_options && make.engine_options->NewBind);
    // The test calls the factory itself: it has to hand out the existing socket and not build a
    // new one.
    EXPECT_EQ(make.engine_options->NewBind(), conn);
    EXPECT_EQ(make.relay_conn, conn);
    // A single entry, so the call made in first_pass was the only net check.
    EXPECT_EQ(make.netcheck_binders, std::vector<netcheck::Binder*>{conn.get()});
    ASSERT_TRUE(make.deps);
    EXPECT_EQ(make.deps->Dataplane, make.engine);
    EXPECT_TRUE(make.deps->NewRelay);

    if (dns) {
      ASSERT_TRUE(make.engine_options->WrapTUN);
      // The wrapper is called by hand on a fake tunnel device, and its result has to be the device
      // type that answers names.
      auto wrapped = make.engine_options->WrapTUN(std::make_unique<tunmux::FakeTun>());
      EXPECT_NE(dynamic_cast<dns::Device*>(wrapped.get()), nullptr);
      ASSERT_NE(make.names, nullptr);
      EXPECT_EQ(make.deps->Names, make.names);
    } else {
      EXPECT_FALSE(make.engine_options->WrapTUN);
      EXPECT_EQ(make.names, nullptr);
      EXPECT_EQ(make.deps->Names, nullptr);
    }
    // One wake-up from the first pass, the agent's close, and one wake-up sent during that close.
    // The call made after run adds nothing; a hook left in place would put a third "wake, forced"
    // at the end.
    std::vector<std::string> want = {"wake, forced", "agent closed", "wake, forced"};
    if (dns) want.push_back("names closed");
    want.push_back("engine closed");
    EXPECT_EQ(make.events.get(), want);
  }
}

TEST_F(WiringTest, AStopSaysSoBeforeItReleasesAnything) {
  Watching make;
  auto lines = std::make_shared<Lines>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The stop comes from inside the first pass, so no second thread or timing is involved.
  make.first_pass = [cancel = cancel] { cancel(); };
  std::vector<std::string> logged_at_close;
  // Takes a copy of the log as the agent closes. The agent is the first part to be released, so
  // the stop message has to be in this copy.
  make.closing = [&] { logged_at_close = lines->get(); };
  auto err = run(ctx, std::make_shared<base::Logger>("cwent-node ", lines), userspace(true), make);
  // The recorder still returned "first pass failed"; because the context had ended, run reports no
  // error.
  EXPECT_FALSE(err) << err.message();
  EXPECT_NE(std::find(logged_at_close.begin(), logged_at_close.end(), "shutting down"), logged_at_close.end());
  EXPECT_EQ(make.events.get(), (std::vector<std::string>{"agent closed", "names closed", "engine closed"}));
}

// Names and the auto path mode stay switched on here, to show that neither brings in a userspace
// part when the dataplane is the kernel's.
TEST_F(WiringTest, KernelStartUpBuildsNoUserspacePart) {
  Watching make;
  Options o = userspace(true);
  o.dataplane = "kernel";
  auto err = run(base::Context::Background(), std::make_shared<base::Logger>("cwent-node ", std::make_shared<Lines>()),
                 o, make);
  EXPECT_EQ(err.message(), "first pass failed");
  EXPECT_TRUE(make.conns.empty());
  EXPECT_FALSE(make.engine_options);
  EXPECT_EQ(make.names, nullptr);
  ASSERT_TRUE(make.deps);
  EXPECT_EQ(make.deps->Dataplane, nullptr);
  EXPECT_FALSE(make.deps->NewRelay);
  EXPECT_FALSE(make.deps->Netcheck);
  EXPECT_EQ(make.deps->Names, nullptr);
  // Nothing but the agent was built through the makers, so nothing else is released.
  EXPECT_EQ(make.events.get(), std::vector<std::string>{"agent closed"});
}

TEST(RunTest, InvalidPathModeIsRefused) {
  Options o;
  // The mode is compared with its case: "auto" is valid and "Auto" is not.
  o.pathMode = "Auto";
  auto err = run(base::Context::Background(), std::make_shared<base::Logger>("x ", std::make_shared<Lines>()), o);
  EXPECT_EQ(err.message(), "invalid --path-mode \"Auto\"");
}

}  // namespace
}  // namespace cwent::nodecmd
