/*
 * Runs the command line's Main inside the test process and gives back its exit code and output.
 * SetUp points the global dependencies at fakes, Run swaps in string streams and exit functions
 * that throw, and TearDown puts the globals back. Tests script control_ and the state directory
 * before Run, then look at the result, the recorded calls and the saved state. Because the globals
 * are shared by the process, tests on this fixture cannot run in parallel threads.
 */
#pragma once

// The fixture of the cwent command tests: captured console, an exit hook
// that throws, fake collaborators and a temporary state directory.

#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "commands.h"
#include "deps.h"
#include "node/client.h"
#include "node/state.h"
#include "node/writer.h"
#include "shell.h"
#include "base/testing_for_test.h"

namespace cwent::cli::testing {

// Thrown by the test's process exit.
struct ExitCalled {
  // The exit code travels with the exception, which also unwinds the command's frames as a real
  // exit would not.
  int code;
};

// Scripted control answers and a record of the requests.
struct FakeControlState {
  // One entry for each client made, in order, so a test sees which server was addressed and how
  // often.
  std::vector<std::string> urls;
  std::vector<std::string> calls;  // "heartbeat", "node", "join <net> <node> <token> <node token>", ...

  base::Error heartbeat_err;
  // The defaults are successes with empty contents, so a test sets only what it cares about.
  base::Result<model::Node> node = model::Node{};
  base::Result<std::vector<model::Membership>> memberships = std::vector<model::Membership>{};
  base::Result<std::vector<model::Peer>> peers = std::vector<model::Peer>{};
  base::Result<std::vector<model::Route>> routes = std::vector<model::Route>{};
  // Unlike the single answers above, these two queues start empty, and a call that was not
  // scripted gets an error.
  std::deque<base::Result<model::JoinNetworkResponse>> joins;
  std::deque<base::Result<node::Registration>> registrations;
  base::Error leave_err;
};

// Keeps nothing itself: each client writes to the fixture's FakeControlState, so records and
// queued answers carry over when a command makes several clients.
class FakeControl : public ControlAPI {
 public:
  explicit FakeControl(FakeControlState* s) : s_(s) {}

  base::Result<model::JoinNetworkResponse> Join(const std::string& network_id, const std::string& node_id,
                                                const std::string& join_token,
                                                const std::string& node_token) override {
    s_->calls.push_back("join " + network_id + " " + node_id + " " + join_token + " " + node_token);
    if (s_->joins.empty()) return base::Error::New("unexpected join");
    auto r = s_->joins.front();
    // With answers A and B queued, the calls get A, B, B and so on, which suits a command that
    // keeps asking while it waits.
    if (s_->joins.size() > 1) s_->joins.pop_front();  // the last answer repeats
    return r;
  }
  base::Result<node::Registration> Register(const std::string& name, const std::string&,
                                            const std::string& enroll_token) override {
    s_->calls.push_back("register " + name + " " + enroll_token);
    return NextRegistration();
  }
  base::Result<node::Registration> RegisterProven(const std::string& name, const std::string& pub,
                                                  const std::string& priv, const std::string& enroll_token) override {
    // The keys are not recorded; a missing one shows up as the suffix " nokey".
    s_->calls.push_back("register-proven " + name + " " + enroll_token + (pub.empty() || priv.empty() ? " nokey" : ""));
    return NextRegistration();
  }
  base::Error Leave(const std::string& network_id, const std::string& node_id,
                    const std::string& node_token) override {
    s_->calls.push_back("leave " + network_id + " " + node_id + " " + node_token);
    return s_->leave_err;
  }
  base::Result<std::vector<model::Route>> NodeRoutes(const std::string& node_id, const std::string& token) override {
    s_->calls.push_back("routes " + node_id + " " + token);
    return s_->routes;
  }
  base::Error Heartbeat(const std::string& node_id, const std::string& token) override {
    s_->calls.push_back("heartbeat " + node_id + " " + token);
    return s_->heartbeat_err;
  }
  base::Result<model::Node> Node(const std::string& node_id, const std::string& token) override {
    s_->calls.push_back("node " + node_id + " " + token);
    return s_->node;
  }
  base::Result<std::vector<model::Membership>> Memberships(const std::string& node_id,
                                                           const std::string& token) override {
    s_->calls.push_back("memberships " + node_id + " " + token);
    return s_->memberships;
  }
  base::Result<std::vector<model::Peer>> Peers(const std::string& network_id, const std::string& node_id,
                                               const std::string& token) override {
    s_->calls.push_back("peers " + network_id + " " + node_id + " " + token);
    return s_->peers;
  }

 private:
  base::Result<node::Registration> NextRegistration() {
    if (s_->registrations.empty()) return base::Error::New("unexpected registration");
    auto r = s_->registrations.front();
    // Registrations are used up, unlike joins: one scripted answer serves one call, and the next
    // is an error.
    s_->registrations.pop_front();
    return r;
  }
  FakeControlState* s_;
};

// Returning and exiting through the hook are told apart. If both flags are false, the command
// called osExit directly.
struct RunResult {
  int code = -1;
  bool returned = false;  // Main returned (the command simply finished)
  bool via_hook = false;  // ended through exitHook
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone signs are reversed, so -2 means two hours ahead of UTC: the fixture's 10:00Z
    // prints as 12:00 local time.
    base::testing::SetEnv("TZ", "EET-2");  // a fixed +02:00 zone
    base::testing::ReloadTimeZone();
    base::testing::SetEnv("CWENT_LOCAL_API", nullptr);
    dir_ = base::testing::MakeTempDir("cwent-cli");
    ASSERT_FALSE(dir_.empty());
    saved_console_ = console();
    saved_os_exit_ = osExit;
    saved_hook_ = exitHook;
    Deps& d = deps();
    // The client refers to control_ by pointer, so it must not outlive the fixture.
    d.newControl = [this](const std::string& url) -> std::unique_ptr<ControlAPI> {
      control_.urls.push_back(url);
      return std::make_unique<FakeControl>(&control_);
    };
    d.now = [this] { return now_; };
    // Only records the duration, so waiting commands finish at once. The clock does not advance
    // either; a test that needs time to pass changes now_.
    d.sleep = [this](base::Duration dur) { sleeps_.push_back(dur); };
    d.defaultStateDir = [this] { return dir_; };
    d.hostname = [] { return std::string("host1"); };
  }

  void TearDown() override {
    console() = saved_console_;
    osExit = saved_os_exit_;
    exitHook = saved_hook_;
    // The replaced functions capture this fixture, so they have to be gone before it is destroyed.
    deps() = realDeps();
    std::filesystem::remove_all(dir_);
    base::testing::SetEnv("TZ", nullptr);
    base::testing::ReloadTimeZone();
  }

  // May be called several times in one test: streams and exit functions are new each time, while
  // control_, sleeps_ and the state directory carry over.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    console() = Console{&out, &err, &in};
    RunResult r;
    // Throwing keeps an exit function from returning, which its callers rely on, and brings
    // control back to the catch below.
    osExit = [](int code) { throw ExitCalled{code}; };
    exitHook = [&r](int code) {
      r.via_hook = true;
      // Goes through osExit, so both ways out end in the same exception and differ only in
      // via_hook.
      osExit(code);
    };
    try {
      r.code = Main(args);
      r.returned = true;
    } catch (const ExitCalled& e) {
      r.code = e.code;
    }
    // What the command left unread: with input "\nrest" and one line consumed, this is "rest". A
    // stream already at its end gives an empty string.
    remaining_input_ = in.good() ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // A registered device at https://c.example in the given networks.
  void WriteState(std::map<std::string, std::string> networks, std::string token = "tok1") {
    node::LocalState s;
    s.NodeID = "n1";
    s.Name = "desk";
    s.ControlURL = "https://c.example";
    s.IdentityPublicKey = "pub";
    s.IdentityPrivateKey = "priv";
    s.NodeAuthToken = std::move(token);
    s.Networks = std::move(networks);
    // An Error is true when it holds a failure, so this asserts that saving worked.
    ASSERT_FALSE(node::Save(dir_, s));
  }

  node::LocalState ReadState() {
    auto s = node::Load(dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    // A failed load marks the test as failed but lets it continue with an empty state.
    return s.ok() ? *s : node::LocalState{};
  }

  void WriteFile(const std::string& name, const std::string& content) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/" + name, content, 0600));
  }

  // Dereferences without a check, so the text must be valid RFC 3339.
  static base::Time T(const char* text) { return *base::Time::ParseRFC3339(text); }

  std::string dir_;
  FakeControlState control_;
  base::Time now_ = T("2024-05-01T10:00:00Z");
  std::vector<base::Duration> sleeps_;
  std::string remaining_input_;

 private:
  Console saved_console_{};
  ExitFunc saved_os_exit_;
  ExitFunc saved_hook_;
};

}  // namespace cwent::cli::testing
