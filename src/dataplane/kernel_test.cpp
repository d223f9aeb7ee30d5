/*
 * Runs the WireGuard dataplane against scripted tools: no program starts, no interface changes,
 * and the clock moves when the code sleeps or a test advances it. FakeTools fills a KernelOps
 * whose functions record each run and take its answer from a handler the test sets. KernelTest
 * holds that fake together with a state directory per test, where key and configuration files are
 * really written. A test sets the handler first, makes a value, runs a pass and compares the
 * recorded command lines as whole strings, which fixes argument order as well. The tests of the
 * free functions need neither tools nor files.
 */
#include "dataplane/kernel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/strings.h"

namespace cwent::dataplane {
namespace {

using Argv = std::vector<std::string>;

// A well-formed public key: 32 bytes of c.
std::string key(char c) { return base::EncodeStd(std::string(32, c)); }

// Log lines, message part only.
struct LogLines : base::LogSink {
  std::vector<std::string> lines;
  base::Error Write(std::string_view b) override {
    std::string line(b);
    // "<date> <time> <message>\n"
    size_t at = line.find(' ', line.find(' ') + 1);
    // For "D T msg\n" the second space is at 3, so the message starts at 4 and its length is 8 - 3
    // - 2 = 3, which leaves the newline out. A line without a final newline would lose its last
    // character here.
    lines.push_back(line.substr(at + 1, line.size() - at - 2));
    return {};
  }
};

// Words are joined by one space without quoting, so an argument that contains a space would look
// like two words in a recorded call.
std::string join(const Argv& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Scripted WireGuard tools: every started program is recorded; answers come
// from a handler that sees the argv without the program path.
struct FakeTools {
  std::vector<std::string> calls;  // "wg show cwt0", with program base names
  // Pairs with calls by index: stdins[i] is what calls[i] received on standard input, empty when
  // it was given none. Clearing calls alone breaks the pairing.
  std::vector<std::string> stdins;
  // Must be set before the first run, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<base::ProcessResult(const Argv&)> answer;
  int installs = 0;
  std::vector<std::string> routes;
  std::set<std::string> table;  // the host routes on the interface
  // Starts at the real time and then stands still until sleep or a test adds to it, so ages and
  // deadlines are exact.
  base::Monotonic clock = base::Monotonic::Now();
  int sleeps = 0;

  // The functions capture this, so the object must stay where it is and outlive the returned value
  // and each WireGuard built from it. In return, a test can change answer or clock after making
  // the WireGuard and the change counts from the next call.
  KernelOps ops() {
    KernelOps o;
    o.find_program = [](const std::string& name) -> base::Result<std::string> { return "/opt/wg/" + name; };
    o.run = [this](const base::ProcessOptions& po) -> base::Result<base::ProcessResult> {
      Argv a = po.argv;
      // Turns "/opt/wg/wg" into "wg", so the expected command lines do not depend on the directory
      // find_program gives.
      a[0] = std::filesystem::path(a[0]).filename().string();
      // Recorded before the handler answers, so runs that fail are in calls as well.
      calls.push_back(join(a));
      stdins.push_back(po.stdin_data.value_or(""));
      return answer(a);
    };
    o.install_tunnel = [this](const KernelOps&, const std::string&, const std::string&,
                              const std::string&) -> KernelOps::InstallResult {
      // Only counts and reports success; standardTools takes a count above 0 as a sign that the
      // tunnel now answers.
      ++installs;
      return {};
    };
    o.ensure_route = [this](const KernelOps&, const std::string& iface, const std::string& prefix) -> base::Error {
      routes.push_back(iface + " " + prefix);
      // A set, so adding a route that is already there changes nothing, as ensure_route promises.
      table.insert(prefix);
      return {};
    };
    o.prune_routes = [this](const KernelOps&, const std::string&, const std::set<std::string>& keep) {
      // Looks at the prefix alone, not at interface or metric; a test must therefore put nothing
      // in table that a real prune would leave in place.
      std::erase_if(table, [&](const std::string& r) { return !keep.count(r); });
      return base::Error();
    };
    // Moves the fake clock instead of waiting, so a loop that polls until a deadline still reaches
    // it, but at once.
    o.sleep = [this](base::Duration d) {
      ++sleeps;
      clock = clock.Add(d);
    };
    o.now = [this] { return clock; };
    return o;
  }
};

base::ProcessResult ok(std::string out = "") {
  base::ProcessResult r;
  r.exit_code = 0;
  r.stdout_text = std::move(out);
  return r;
}

// The program ran but exited with 1 and wrote to standard error. The run itself is a successful
// Result, unlike a program that could not be started.
base::ProcessResult fail(std::string err = "Unable to access interface: No such device") {
  base::ProcessResult r;
  r.exit_code = 1;
  r.stderr_text = std::move(err);
  return r;
}

class KernelTest : public ::testing::Test {
 protected:
  // Only the paths are worked out here. The state directory is not created, so a test that needs a
  // file in it beforehand makes it first, and the first Configure has to create it.
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in different processes out of
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("cwent-kernel-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so files from an earlier run that ended before TearDown
    // are cleared first.
    std::filesystem::remove_all(dir_);
    state_ = (dir_ / "state").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A tunnel that does not answer "show" until installed.
  void standardTools(bool tunnel_up) {
    up_ = tunnel_up;
    // Reads up_, peers_ and endpoints_ at the time of each call, so a test can change what the
    // tunnel reports between two passes.
    tools_.answer = [this](const Argv& a) -> base::ProcessResult {
      if (a[1] == "genkey") return ok("cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU=\n");
      // The blanks and the newline belong to the answer: callers must trim it, and the first test
      // expects the bare text from Configure.
      if (a[1] == "pubkey") return ok("  UFVCTElDS0VZ\n");
      // Has to come before the two lines below: "wg show cwt0" has three words, and they read
      // a[3].
      if (a[1] == "show" && a.size() == 3) return up_ || tools_.installs > 0 ? ok("interface: cwt0\n") : fail();
      if (a[1] == "show" && a[3] == "peers") return ok(peers_);
      if (a[1] == "show" && a[3] == "endpoints") return ok(endpoints_);
      if (a[1] == "set") return ok();
      // A command the script does not know fails, so an unplanned program run tends to surface as
      // an error of the pass.
      return fail("unexpected");
    };
  }

  // Each call gives a value with its own endpoint snapshot and its own set of logged texts, while
  // tools and state directory stay shared within the test.
  WireGuard make(int port = 51821) { return WireGuard("cwt0", port, state_, tools_.ops()); }

  std::filesystem::path dir_;
  std::string state_;
  FakeTools tools_;
  bool up_ = false;
  std::string peers_;
  std::string endpoints_;
};

TEST_F(KernelTest, FirstConfigureCreatesKeyAndInstallsTunnel) {
  standardTools(false);
  auto wg = make();
  auto pub = wg.Configure("100.64.0.5");
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(*pub, "UFVCTElDS0VZ");

  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  // The mask 0777 drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(wg.keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = base::ReadFileNoFollow(wg.keyPath());
  ASSERT_TRUE(key.ok());
  // The file keeps the tool's output with its newline, while the configuration below carries the
  // key trimmed.
  EXPECT_EQ(*key, "cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU=\n");

  auto conf = base::ReadFileNoFollow(wg.configPath());
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(*conf,
            "[Interface]\r\nPrivateKey = cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU=\r\nAddress = 100.64.0.5/32\r\n"
            "ListenPort = 51821\r\n");
  ASSERT_EQ(::stat(wg.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tools_.installs, 1);

  // The key is read back, never generated again.
  tools_.calls.clear();
  // By now installs is 1, so "show" answers and this call finds a running tunnel and an existing
  // key file.
  ASSERT_TRUE(wg.Configure("100.64.0.5").ok());
  for (const auto& c : tools_.calls) EXPECT_NE(c, "wg genkey");
}

TEST_F(KernelTest, KeyIsTrimmedBeforeUse) {
  standardTools(false);
  ASSERT_FALSE(base::MkdirAll(state_, 0700));
  // Written before the value is used, so Configure meets a key with blanks, a CRLF and an empty
  // line around it.
  ASSERT_FALSE(base::WriteFileAtomic(state_ + "/wireguard.key", "  a2V5\r\n\n", 0600));
  auto wg = make();
  ASSERT_TRUE(wg.Configure("10.1.2.3").ok());
  ASSERT_GE(tools_.calls.size(), 1u);
  EXPECT_EQ(tools_.calls[0], "wg pubkey");
  // The key goes to the tool trimmed and with exactly one newline added, whatever surrounded it in
  // the file.
  EXPECT_EQ(tools_.stdins[0], "a2V5\n");
  auto conf = base::ReadFileNoFollow(wg.configPath());
  ASSERT_TRUE(conf.ok());
  EXPECT_NE(conf->find("PrivateKey = a2V5\r\n"), std::string::npos);
  // The key file itself is never rewritten.
  EXPECT_EQ(*base::ReadFileNoFollow(state_ + "/wireguard.key"), "  a2V5\r\n\n");
}

TEST_F(KernelTest, ListenPortRange) {
  // With the tunnel already up, the valid ports 1 and 65535 succeed without an install.
  standardTools(true);
  struct Case {
    int port;
    bool ok;
  } cases[] = {{0, false}, {65536, false}, {-1, false}, {1, true}, {65535, true}};
  for (const auto& c : cases) {
    tools_.calls.clear();
    auto r = make(c.port).Configure("10.0.0.1");
    EXPECT_EQ(r.ok(), c.ok) << c.port;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid listen port " + std::to_string(c.port));
      // The port has to be checked before anything else: a bad one must not even lead to a key
      // being generated.
      EXPECT_TRUE(tools_.calls.empty()) << "no program may start for port " << c.port;
    }
  }
  EXPECT_EQ(WireGuard("", 51821, state_, tools_.ops()).Configure("10.0.0.1").error().message(),
            "interface name is required");
}

TEST_F(KernelTest, ExistingTunnelIsLeftUnchanged) {
  standardTools(true);
  auto wg = make();
  ASSERT_TRUE(wg.Configure("10.9.9.9").ok());
  EXPECT_EQ(tools_.installs, 0);
  // The configuration file is written only on the way to an install, so a running tunnel leaves
  // none behind.
  EXPECT_FALSE(base::Exists(wg.configPath()));
}

TEST_F(KernelTest, TunnelThatNeverAnswersTimesOutAfterTenSeconds) {
  standardTools(false);
  // A copy, because the new handler replaces tools_.answer; calling the member from inside it
  // would recurse without end.
  auto base_answer = tools_.answer;
  tools_.answer = [&](const Argv& a) {
    // Overrides the rule that an install brings the tunnel up, so the wait for readiness has to
    // run to its deadline.
    if (a[1] == "show" && a.size() == 3) return fail();
    return base_answer(a);
  };
  auto r = make().Configure("10.0.0.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WireGuard tunnel cwt0 did not become ready");
  EXPECT_EQ(tools_.installs, 1);
  // 10 s / 0.25 s = 40: the fake clock advances by each pause, so the count shows both the
  // interval and the limit.
  EXPECT_EQ(tools_.sleeps, 40);  // 250 ms pauses over 10 s
}

TEST_F(KernelTest, InstallFailureCarriesOutput) {
  standardTools(false);
  auto o = tools_.ops();
  // Replaced before the ops are handed over, since the WireGuard value keeps its own KernelOps.
  o.install_tunnel = [](const KernelOps&, const std::string&, const std::string&,
                        const std::string&) -> KernelOps::InstallResult {
    return {base::Error::New("exit status 1"), "access denied"};
  };
  auto r = WireGuard("cwt0", 51821, state_, o).Configure("10.0.0.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install WireGuard tunnel service: exit status 1: access denied");
}

TEST_F(KernelTest, ReconcileSetsWantedAndRemovesStale) {
  standardTools(true);
  const std::string a = key('A'), b = key('B'), c = key('C');
  // The tab between the two stale keys shows that the listing is split at any blank, not just at
  // line ends.
  peers_ = a + "\nSTALE1=\tSTALE2=\n";
  auto wg = make();
  std::vector<PeerConfig> peers = {
      {a, "10.0.0.2", "192.0.2.1:51821", "", {}, {}},
      {b, "10.0.0.3", " Roaming ", "", {}, {}},
      {c, "  ", "192.0.2.9:1", "", {}, {}},  // blank address: skipped, so removed when present
  };
  // Leaving out a peer with a blank address is no error, unlike a peer whose record is malformed.
  // The roaming peer gets neither an endpoint nor a keepalive.
  ASSERT_FALSE(wg.ReconcilePeers(peers));
  // One command sets every peer, one removes every stale one.
  std::vector<std::string> want = {
      "wg set cwt0 peer " + a + " allowed-ips 10.0.0.2/32 endpoint 192.0.2.1:51821 persistent-keepalive 25 peer " + b +
          " allowed-ips 10.0.0.3/32",
      "wg show cwt0 peers",
      "wg set cwt0 peer STALE1= remove peer STALE2= remove",
  };
  // The order matters too: wanted peers are set before the tunnel is listed and stale ones go
  // last.
  EXPECT_EQ(tools_.calls, want);
  EXPECT_EQ(tools_.routes, (std::vector<std::string>{"cwt0 10.0.0.2/32", "cwt0 10.0.0.3/32"}));
}

TEST_F(KernelTest, ReconcileEmptyRemovesEveryPeerAndAddsNoRoute) {
  standardTools(true);
  peers_ = "A=\nB=\n";
  ASSERT_FALSE(make().ReconcilePeers({}));
  // With nothing wanted there is no set command for peers at all; the pass begins with the
  // listing.
  EXPECT_EQ(tools_.calls, (std::vector<std::string>{"wg show cwt0 peers", "wg set cwt0 peer A= remove peer B= remove"}));
  EXPECT_TRUE(tools_.routes.empty());
}

// A pass over many peers starts a handful of programs, each command short
// enough for any platform's command line, and still sets every peer once.
TEST_F(KernelTest, ManyPeersGoInFewCommands) {
  standardTools(true);
  constexpr int kPeers = 600;
  std::vector<PeerConfig> peers;
  std::string stale;
  for (int i = 0; i < kPeers; ++i) {
    std::string raw(32, '\0');
    raw[0] = static_cast<char>(i >> 8);
    raw[1] = static_cast<char>(i);
    peers.push_back({base::EncodeStd(raw), base::Sprintf("100.80.%d.%d", i / 250, i % 250 + 1),
                     base::Sprintf("192.0.2.%d:51820", i % 250 + 1), "", {}, {}});
    // Wanted keys have 0 in this byte, so none of the stale keys can equal one of them.
    raw[2] = 1;  // another key: stale
    stale += base::EncodeStd(raw) + "\n";
  }
  peers_ = stale;
  ASSERT_FALSE(make().ReconcilePeers(peers));

  std::map<std::string, int> set_count;
  int set_commands = 0, remove_commands = 0, removed = 0;
  for (const auto& call : tools_.calls) {
    // One peer takes at least 125 characters here, so 600 peers need more than 75000 and cannot
    // fit in fewer than four commands under this limit.
    EXPECT_LE(call.size(), size_t{20000}) << "one command too long for a command line";
    // rfind with position 0 tests for a prefix; the listing command is passed over.
    if (call.rfind("wg set cwt0 peer ", 0) != 0) continue;
    auto words = base::Fields(call);
    // The two kinds of command look alike at the front, but a removal ends with "remove" and a
    // setting with a value.
    bool removing = words.back() == "remove";
    (removing ? remove_commands : set_commands)++;
    // Word 3 is the first "peer" after "wg set cwt0". The bound w + 1 keeps the key after each
    // "peer" within the vector.
    for (size_t w = 3; w + 1 < words.size(); ++w) {
      if (words[w] != "peer") continue;
      if (removing) {
        ++removed;
      } else {
        set_count[words[w + 1]]++;
      }
    }
  }
  EXPECT_GE(set_commands, 2);
  EXPECT_LE(set_commands, 10);
  EXPECT_LE(remove_commands, 5);
  // Counts every removal, so a stale peer removed twice would show up here.
  EXPECT_EQ(removed, kPeers);
  // Together with the count of 1 for each key below, this shows that no peer is lost or repeated
  // where one command ends and the next begins.
  ASSERT_EQ(set_count.size(), size_t{kPeers});
  for (const auto& p : peers) EXPECT_EQ(set_count[p.PublicKey], 1) << p.PublicKey;
  EXPECT_EQ(tools_.routes.size(), size_t{kPeers});
}

TEST(PeerEndpointTest, OnlyIPv4AddressAndPort) {
  struct Case {
    std::string in;
    std::string want;  // "!" when refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"roaming", ""},
      {" ROAMING\t", ""},
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {" 192.0.2.1:1 ", "192.0.2.1:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"bad-host.invalid:51820", "!"},
      {"localhost:51820", "!"},
      {"192.0.2.1", "!"},
      {"192.0.2.1:", "!"},
      {"192.0.2.1:0", "!"},
      {"192.0.2.1:65536", "!"},
      {"192.0.2.1:051820", "!"},
      {"192.0.2.1:+80", "!"},
      {"192.0.2.1:80x", "!"},
      {"192.0.02.1:80", "!"},
      {"[2001:db8::1]:51820", "!"},
      {"2001:db8::1:51820", "!"},
      {":51820", "!"},
      {"192.0.2.1:80:80", "!"},
  };
  // Numbers must be in plain form: port 051820 is refused although 51820 is in range, and so is
  // the octet 02. Host names are refused even when, like localhost, they would resolve locally.
  for (const auto& c : cases) {
    auto r = ParsePeerEndpoint(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), base::Sprintf("endpoint %q is not an IPv4 address and port", c.in));
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(PeerKeyTest, ThirtyTwoBytesOfStandardBase64) {
  EXPECT_TRUE(ValidPeerKey(key('A')));
  // 32 bytes encode to 44 characters with one "=", so the 43-character text lacks just its
  // padding. The last entry uses the URL alphabet, where bytes of 0xff give "_" instead of "/",
  // and has no padding either.
  for (std::string bad : {std::string(""), std::string("KEYA="), key('A').substr(0, 43), " " + key('A'),
                          base::EncodeStd(std::string(31, 'x')), base::EncodeStd(std::string(33, 'x')),
                          base::EncodeRawURL(std::string(32, '\xff'))}) {
    EXPECT_FALSE(ValidPeerKey(bad)) << bad;
  }
}

// A peer whose record the tools cannot take is skipped without running any
// program for it; the others are still set, stale peers still removed, each
// distinct error logged once, and the pass reports the first.
TEST_F(KernelTest, ReconcileSkipsUnusablePeersAndGoesOn) {
  standardTools(true);
  const std::string a = key('A'), b = key('B'), c = key('C'), u = key('U');
  // a is on the tunnel but its new record is unusable, c is wanted and present, and STALE= is not
  // wanted.
  peers_ = a + "\n" + c + "\nSTALE=\n";
  auto sink = std::make_shared<LogLines>();
  WireGuard wg("cwt0", 51821, state_, tools_.ops(), std::make_shared<base::Logger>("", sink));
  std::vector<PeerConfig> peers = {
      {a, "100.80.0.2", "bad-host.invalid:51820", "", {}, {}},
      {b, "100.80.0.3", "192.0.2.3:51820", "", {}, {}},
      {"not-a-key", "100.80.0.4", "192.0.2.4:51820", "", {}, {}},
      {c, "100.80.0.5", "", "", {}, {}},
      {u, "100.80.x.6", "", "", {}, {}},
  };
  const std::string first =
      "configure peer 100.80.0.2: endpoint \"bad-host.invalid:51820\" is not an IPv4 address and port";
  std::vector<std::string> want_calls = {
      "wg set cwt0 peer " + b + " allowed-ips 100.80.0.3/32 endpoint 192.0.2.3:51820 persistent-keepalive 25 peer " +
          c + " allowed-ips 100.80.0.5/32",
      "wg show cwt0 peers",
      // a's new record is unusable: it is not kept
      "wg set cwt0 peer " + a + " remove peer STALE= remove",
  };
  // An address that does not parse appears in quotes, while a valid one, as in the first two
  // lines, is printed bare.
  std::vector<std::string> want_log = {
      "skipped a peer: " + first,
      "skipped a peer: configure peer 100.80.0.4: public key \"not-a-key\" is not a WireGuard key",
      "skipped a peer: configure peer \"100.80.x.6\": not an IPv4 address",
  };
  for (int pass = 0; pass < 2; ++pass) {
    // The recorded commands start afresh each pass but the log lines do not, so comparing them
    // with the same list twice shows that the second pass added none.
    tools_.calls.clear();
    tools_.routes.clear();
    base::Error err = wg.ReconcilePeers(peers);
    EXPECT_EQ(err.message(), first) << "pass " << pass;
    // The error can be recognised as a skipped peer by its kind, although the message says nothing
    // of it.
    EXPECT_TRUE(err.Is(kErrPeerSkipped));
    EXPECT_EQ(tools_.calls, want_calls) << "pass " << pass;
    EXPECT_EQ(tools_.routes, (std::vector<std::string>{"cwt0 100.80.0.3/32", "cwt0 100.80.0.5/32"}));
    // The second pass logs nothing new.
    EXPECT_EQ(sink->lines, want_log) << "pass " << pass;
  }
}

// This device's own failure is the pass's error even after a skipped peer,
// so it is never mistaken for another device's bad record.
TEST_F(KernelTest, OwnFailureOutranksSkippedPeer) {
  standardTools(true);
  const std::string a = key('A');
  tools_.answer = [&](const Argv& x) {
    // In "wg set cwt0 peer <key>" the key is word 4; x[4] is read only after the word "set" has
    // matched, as the listing is shorter.
    if (x[1] == "set" && x[4] == a) return fail("Unable to modify interface: Protocol not supported");
    return ok();
  };
  // The unusable peer comes first, so simply keeping the first error would give the wrong result.
  auto err = make().ReconcilePeers({{"not-a-key", "10.0.0.9", "", "", {}, {}}, {a, "10.0.0.2", "", "", {}, {}}});
  EXPECT_EQ(err.message(), "configure peer 10.0.0.2: exit status 1: Unable to modify interface: Protocol not supported");
  EXPECT_FALSE(err.Is(kErrPeerSkipped));
}

TEST_F(KernelTest, ReconcileErrors) {
  standardTools(true);
  const std::string a = key('A'), b = key('B');
  // A command naming one failing peer fails as a whole: its peers are set
  // one by one again, so the others are still set, the stale one still
  // removed, and the failing peer's error is the result.
  const std::string c = key('C');
  tools_.answer = [&](const Argv& x) {
    // Searches the whole command, so both the joint command and b's own one fail, while those for
    // a and c alone succeed.
    bool names_b = std::find(x.begin(), x.end(), b) != x.end();
    if (x[1] == "set" && names_b) return fail("Unable to modify interface: Protocol not supported");
    if (x[1] == "show") return ok("STALE=\n");
    return ok();
  };
  auto err = make().ReconcilePeers(
      {{a, "10.0.0.2", "", "", {}, {}}, {b, "10.0.0.3", "", "", {}, {}}, {c, "10.0.0.4", "", "", {}, {}}});
  EXPECT_EQ(err.message(), "configure peer 10.0.0.3: exit status 1: Unable to modify interface: Protocol not supported");
  EXPECT_EQ(tools_.calls, (std::vector<std::string>{
                              "wg set cwt0 peer " + a + " allowed-ips 10.0.0.2/32 peer " + b +
                                  " allowed-ips 10.0.0.3/32 peer " + c + " allowed-ips 10.0.0.4/32",
                              "wg set cwt0 peer " + a + " allowed-ips 10.0.0.2/32",
                              "wg set cwt0 peer " + b + " allowed-ips 10.0.0.3/32",
                              "wg set cwt0 peer " + c + " allowed-ips 10.0.0.4/32",
                              "wg show cwt0 peers",
                              "wg set cwt0 peer STALE= remove",
                          }));
  // b gets no route because it could not be set: a route follows only a peer the tool accepted.
  EXPECT_EQ(tools_.routes, (std::vector<std::string>{"cwt0 10.0.0.2/32", "cwt0 10.0.0.4/32"}));

  tools_.answer = [](const Argv& x) {
    if (x[1] == "show") return fail("no tunnel");
    return ok();
  };
  err = make().ReconcilePeers({});
  // The text "no tunnel" from standard error is not part of this message, whereas a failed set or
  // remove does carry the tool's output.
  EXPECT_EQ(err.message(), "list wireguard peers: exit status 1");

  tools_.answer = [](const Argv& x) {
    if (x[1] == "show") return ok("S1=\nS2=\n");
    return fail("busy");
  };
  tools_.calls.clear();
  err = make().ReconcilePeers({});
  EXPECT_EQ(err.message(), "remove stale peer: exit status 1: busy");
  // The joint removal fails, then each key is tried alone. That S2= comes last shows the pass went
  // on after S1= had failed, while the error reported is a single one.
  EXPECT_EQ(tools_.calls.back(), "wg set cwt0 peer S2= remove");
}

TEST_F(KernelTest, SetPeerEndpoint) {
  standardTools(true);
  const std::string k = key('K');
  auto wg = make();
  // A key of blanks alone counts as missing.
  EXPECT_EQ(wg.SetPeerEndpoint(" ", "10.0.0.2", "").message(), "peer public key and address are required");
  EXPECT_EQ(wg.SetPeerEndpoint(k, "", "").message(), "peer public key and address are required");
  ASSERT_FALSE(wg.SetPeerEndpoint(k, "10.0.0.2", "127.0.0.1:40000"));
  EXPECT_EQ(tools_.calls.back(),
            "wg set cwt0 peer " + k + " allowed-ips 10.0.0.2/32 endpoint 127.0.0.1:40000 persistent-keepalive 25");
  // Setting a single peer also makes sure of its host route, just as a full pass does.
  EXPECT_EQ(tools_.routes.back(), "cwt0 10.0.0.2/32");
  // Nothing the tools would resolve reaches them.
  tools_.calls.clear();
  EXPECT_EQ(wg.SetPeerEndpoint(k, "10.0.0.2", "peer.example:51820").message(),
            "set peer endpoint 10.0.0.2: endpoint \"peer.example:51820\" is not an IPv4 address and port");
  // The endpoint is checked before any command, so a refused one leaves the peer as it was.
  EXPECT_TRUE(tools_.calls.empty());
}

// One "wg show endpoints" serves the calls of a pass: peer writes and a
// second's age start the next.
TEST_F(KernelTest, PeerEndpointsShareOneProgramRun) {
  standardTools(true);
  endpoints_ = "A=\t192.0.2.1:51821\n";
  auto wg = make();
  auto runs = [&] { return std::count(tools_.calls.begin(), tools_.calls.end(), "wg show cwt0 endpoints"); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*wg.PeerEndpoint("A="), "192.0.2.1:51821");
  EXPECT_EQ(runs(), 1);
  endpoints_ = "A=\t192.0.2.2:51821\n";
  // The clock has not moved, so the earlier output still answers although the tunnel now reports
  // another address.
  EXPECT_EQ(*wg.PeerEndpoint("A="), "192.0.2.1:51821");
  // Exactly one second is already too old: the snapshot serves for less than that.
  tools_.clock = tools_.clock.Add(base::Duration::Seconds(1));
  EXPECT_EQ(*wg.PeerEndpoint("A="), "192.0.2.2:51821");
  EXPECT_EQ(runs(), 2);
  endpoints_ = "A=\t192.0.2.3:51821\n";
  // Writes to a key other than "A=", yet the next lookup runs the program again: any peer write
  // drops the whole snapshot.
  ASSERT_FALSE(wg.SetPeerEndpoint(key('A'), "10.0.0.2", "192.0.2.3:51821"));
  EXPECT_EQ(*wg.PeerEndpoint("A="), "192.0.2.3:51821");
  endpoints_ = "A=\t192.0.2.4:51821\n";
  // Nothing is wanted and nothing is on the tunnel, and still this pass drops the snapshot.
  ASSERT_FALSE(wg.ReconcilePeers({}));
  EXPECT_EQ(*wg.PeerEndpoint("A="), "192.0.2.4:51821");
  EXPECT_EQ(runs(), 4);
  // A copy of the value shares the snapshot.
  WireGuard copy = wg;
  // The copy answers without a fifth run, since both values point to the same snapshot.
  EXPECT_EQ(*copy.PeerEndpoint("A="), "192.0.2.4:51821");
  EXPECT_EQ(runs(), 4);
}

TEST_F(KernelTest, PeerEndpointParsesListing) {
  standardTools(true);
  endpoints_ = "A=\t192.0.2.1:51821\nB=\t(none)\n";
  auto wg = make();
  struct Case {
    std::string key, want;
  } cases[] = {{"A=", "192.0.2.1:51821"}, {"B=", ""}, {"C=", ""}};
  for (const auto& c : cases) {
    auto r = wg.PeerEndpoint(c.key);
    ASSERT_TRUE(r.ok()) << c.key;
    EXPECT_EQ(*r, c.want) << c.key;
  }
}

// Each pass leaves exactly the wanted peers' host routes, whatever an
// earlier pass or a run that crashed left on the interface.
TEST_F(KernelTest, HostRoutesFollowThePeers) {
  standardTools(true);
  const std::string a = key('A'), b = key('B');
  tools_.table = {"10.0.0.9/32"};  // left by a node that crashed
  auto wg = make();
  struct Step {
    const char* what;
    std::vector<PeerConfig> peers;
    std::set<std::string> routes;
  };
  const Step steps[] = {
      {"start", {{a, "10.0.0.2", "", "", {}, {}}, {b, "10.0.0.3", "", "", {}, {}}}, {"10.0.0.2/32", "10.0.0.3/32"}},
      {"renumbered", {{a, "10.0.0.2", "", "", {}, {}}, {b, "10.0.0.4", "", "", {}, {}}}, {"10.0.0.2/32", "10.0.0.4/32"}},
      {"another takes the old address",
       {{a, "10.0.0.4", "", "", {}, {}}, {b, "10.0.0.2", "", "", {}, {}}},
       {"10.0.0.2/32", "10.0.0.4/32"}},
      {"one removed", {{b, "10.0.0.2", "", "", {}, {}}}, {"10.0.0.2/32"}},
      {"unusable record: no route", {{b, "10.0.0.2", "", "", {}, {}}, {"nokey", "10.0.0.5", "", "", {}, {}}},
       {"10.0.0.2/32"}},
      {"none left", {}, {}},
  };
  for (const auto& st : steps) {
    (void)wg.ReconcilePeers(st.peers);
    // Compares the whole table, so a leftover route fails the step as surely as a missing one. The
    // pass's own error is ignored above because the step with "nokey" reports a skipped peer.
    EXPECT_EQ(tools_.table, st.routes) << st.what;
  }
}

TEST(PruneRoutesScriptTest, KeepsTheListedHostRoutesOnly) {
  std::string s = PruneRoutesScript("it's", {"10.0.0.3/32", "10.0.0.2/32", "junk"});
  EXPECT_NE(s.find("-InterfaceAlias 'it''s'"), std::string::npos);
  // The prefixes come out sorted because keep is a std::set, and "junk" is left out because it is
  // not a prefix.
  EXPECT_NE(s.find("$keep=@('10.0.0.2/32','10.0.0.3/32')"), std::string::npos);
  EXPECT_NE(s.find("-like '*/32' -and $_.RouteMetric -eq 5"), std::string::npos);
  EXPECT_NE(s.find("| Remove-NetRoute -Confirm:$false"), std::string::npos);
  // No interface: nothing to remove, and no failure.
  EXPECT_NE(s.find("if(-not $i){return}"), std::string::npos);
  EXPECT_NE(PruneRoutesScript("x", {}).find("$keep=@();"), std::string::npos);
}

TEST(RouteScriptTest, MasksPrefixAndDoublesQuotes) {
  auto s = RouteScript("it's", "10.1.2.3/24");
  ASSERT_TRUE(s.ok());
  EXPECT_NE(s->find("-InterfaceAlias 'it''s'"), std::string::npos);
  EXPECT_NE(s->find("-DestinationPrefix '10.1.2.0/24' -InterfaceIndex"), std::string::npos);
  // The unmasked address must not remain anywhere in the script, or the check for an existing
  // route could look for a different prefix from the one added.
  EXPECT_EQ(s->find("10.1.2.3"), std::string::npos);
  EXPECT_NE(s->find("-RouteMetric 5 -PolicyStore ActiveStore"), std::string::npos);
  // An IPv6 prefix, plain text and an address without a length are each refused, and the message
  // quotes the text as given.
  for (std::string bad : {"fd00::/64", "nonsense", "10.1.2.3"}) {
    auto r = RouteScript("x", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "install route \"" + bad + "\": not an IPv4 prefix");
  }
}

TEST(FingerprintTest, HashesTheText) {
  std::string a = PublicKeyFingerprint("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a, PublicKeyFingerprint("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="));
  // Without the final "=" the text differs and so does the result, which shows that the characters
  // are hashed and not the decoded key.
  EXPECT_NE(a, PublicKeyFingerprint("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg"));
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(PublicKeyFingerprint("abc"), "ba7816bf8f01");
}

TEST(InterfaceNameTest, Table) {
  for (std::string good : {"cwent0", "wg-a.1", "a"}) EXPECT_TRUE(ValidInterfaceName(good)) << good;
  // "0123456789abcdef" has 16 characters, one more than allowed; the other names break the rule on
  // characters, on the first character or on the dot names.
  for (std::string bad : {"", ".", "..", "a/b", "a b", "x;rm", "0123456789abcdef", "$(x)", "wg=1", "wg+1", "-cw0"})
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
}

}  // namespace
}  // namespace cwent::dataplane
