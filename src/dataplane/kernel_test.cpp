#include "dataplane/kernel.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace cwent::dataplane {
namespace {

using Argv = std::vector<std::string>;

std::string join(const Argv& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Scripted WireGuard tools: every started program is recorded; answers come
// from a handler that sees the argv without the program path.
struct FakeTools {
  std::vector<std::string> calls;  // "wg show cwt0", with program base names
  std::vector<std::string> stdins;
  std::function<base::ProcessResult(const Argv&)> answer;
  int installs = 0;
  std::vector<std::string> routes;
  base::Monotonic clock = base::Monotonic::Now();
  int sleeps = 0;

  KernelOps ops() {
    KernelOps o;
    o.find_program = [](const std::string& name) -> base::Result<std::string> { return "/opt/wg/" + name; };
    o.run = [this](const base::ProcessOptions& po) -> base::Result<base::ProcessResult> {
      Argv a = po.argv;
      a[0] = std::filesystem::path(a[0]).filename().string();
      calls.push_back(join(a));
      stdins.push_back(po.stdin_data.value_or(""));
      return answer(a);
    };
    o.install_tunnel = [this](const KernelOps&, const std::string&, const std::string&,
                              const std::string&) -> KernelOps::InstallResult {
      ++installs;
      return {};
    };
    o.ensure_route = [this](const KernelOps&, const std::string& iface, const std::string& prefix) -> base::Error {
      routes.push_back(iface + " " + prefix);
      return {};
    };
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

base::ProcessResult fail(std::string err = "Unable to access interface: No such device") {
  base::ProcessResult r;
  r.exit_code = 1;
  r.stderr_text = std::move(err);
  return r;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cwent-kernel-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    state_ = (dir_ / "state").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A tunnel that does not answer "show" until installed.
  void standardTools(bool tunnel_up) {
    up_ = tunnel_up;
    tools_.answer = [this](const Argv& a) -> base::ProcessResult {
      if (a[1] == "genkey") return ok("cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=\n");
      if (a[1] == "pubkey") return ok("  UFVCTElDS0VZ\n");
      if (a[1] == "show" && a.size() == 3) return up_ || tools_.installs > 0 ? ok("interface: cwt0\n") : fail();
      if (a[1] == "show" && a[3] == "peers") return ok(peers_);
      if (a[1] == "show" && a[3] == "endpoints") return ok(endpoints_);
      if (a[1] == "set") return ok();
      return fail("unexpected");
    };
  }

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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(wg.keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = base::ReadFileNoFollow(wg.keyPath());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=\n");

  auto conf = base::ReadFileNoFollow(wg.configPath());
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(*conf,
            "[Interface]\r\nPrivateKey = cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=\r\nAddress = 100.64.0.5/32\r\n"
            "ListenPort = 51821\r\n");
  ASSERT_EQ(::stat(wg.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tools_.installs, 1);

  // The key is read back, never generated again.
  tools_.calls.clear();
  ASSERT_TRUE(wg.Configure("100.64.0.5").ok());
  for (const auto& c : tools_.calls) EXPECT_NE(c, "wg genkey");
}

TEST_F(KernelTest, KeyIsTrimmedBeforeUse) {
  standardTools(false);
  ASSERT_FALSE(base::MkdirAll(state_, 0700));
  ASSERT_FALSE(base::WriteFileAtomic(state_ + "/wireguard.key", "  a2V5\r\n\n", 0600));
  auto wg = make();
  ASSERT_TRUE(wg.Configure("10.1.2.3").ok());
  ASSERT_GE(tools_.calls.size(), 1u);
  EXPECT_EQ(tools_.calls[0], "wg pubkey");
  EXPECT_EQ(tools_.stdins[0], "a2V5\n");
  auto conf = base::ReadFileNoFollow(wg.configPath());
  ASSERT_TRUE(conf.ok());
  EXPECT_NE(conf->find("PrivateKey = a2V5\r\n"), std::string::npos);
  // The key file itself is never rewritten.
  EXPECT_EQ(*base::ReadFileNoFollow(state_ + "/wireguard.key"), "  a2V5\r\n\n");
}

TEST_F(KernelTest, ListenPortRange) {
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
  EXPECT_FALSE(base::Exists(wg.configPath()));
}

TEST_F(KernelTest, TunnelThatNeverAnswersTimesOutAfterTenSeconds) {
  standardTools(false);
  auto base_answer = tools_.answer;
  tools_.answer = [&](const Argv& a) {
    if (a[1] == "show" && a.size() == 3) return fail();
    return base_answer(a);
  };
  auto r = make().Configure("10.0.0.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WireGuard tunnel cwt0 did not become ready");
  EXPECT_EQ(tools_.installs, 1);
  EXPECT_EQ(tools_.sleeps, 40);  // 250 ms pauses over 10 s
}

TEST_F(KernelTest, InstallFailureCarriesOutput) {
  standardTools(false);
  auto o = tools_.ops();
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
  peers_ = "KEYA=\nSTALE1=\tSTALE2=\n";
  auto wg = make();
  std::vector<PeerConfig> peers = {
      {"KEYA=", "10.0.0.2", "192.0.2.1:51821", "", {}, {}},
      {"KEYB=", "10.0.0.3", "", "", {}, {}},
      {"KEYC=", "  ", "192.0.2.9:1", "", {}, {}},  // blank address: skipped, so removed when present
  };
  ASSERT_FALSE(wg.ReconcilePeers(peers));
  std::vector<std::string> want = {
      "wg set cwt0 peer KEYA= allowed-ips 10.0.0.2/32 endpoint 192.0.2.1:51821 persistent-keepalive 25",
      "wg set cwt0 peer KEYB= allowed-ips 10.0.0.3/32",
      "wg show cwt0 peers",
      "wg set cwt0 peer STALE1= remove",
      "wg set cwt0 peer STALE2= remove",
  };
  EXPECT_EQ(tools_.calls, want);
  EXPECT_EQ(tools_.routes, (std::vector<std::string>{"cwt0 10.0.0.2/32", "cwt0 10.0.0.3/32"}));
}

TEST_F(KernelTest, ReconcileEmptyRemovesEveryPeerAndAddsNoRoute) {
  standardTools(true);
  peers_ = "A=\nB=\n";
  ASSERT_FALSE(make().ReconcilePeers({}));
  EXPECT_EQ(tools_.calls, (std::vector<std::string>{"wg show cwt0 peers", "wg set cwt0 peer A= remove",
                                                     "wg set cwt0 peer B= remove"}));
  EXPECT_TRUE(tools_.routes.empty());
}

TEST_F(KernelTest, ReconcileErrors) {
  standardTools(true);
  tools_.answer = [](const Argv& a) {
    if (a[1] == "set") return fail("Key is not the correct length or format");
    return ok();
  };
  auto err = make().ReconcilePeers({{"bad", "10.0.0.2", "", "", {}, {}}});
  EXPECT_EQ(err.message(), "configure peer 10.0.0.2: exit status 1: Key is not the correct length or format");

  tools_.answer = [](const Argv& a) {
    if (a[1] == "show") return fail("no tunnel");
    return ok();
  };
  err = make().ReconcilePeers({});
  EXPECT_EQ(err.message(), "list wireguard peers: exit status 1");
}

TEST_F(KernelTest, SetPeerEndpoint) {
  standardTools(true);
  auto wg = make();
  EXPECT_EQ(wg.SetPeerEndpoint(" ", "10.0.0.2", "").message(), "peer public key and address are required");
  EXPECT_EQ(wg.SetPeerEndpoint("K=", "", "").message(), "peer public key and address are required");
  ASSERT_FALSE(wg.SetPeerEndpoint("K=", "10.0.0.2", "127.0.0.1:40000"));
  EXPECT_EQ(tools_.calls.back(),
            "wg set cwt0 peer K= allowed-ips 10.0.0.2/32 endpoint 127.0.0.1:40000 persistent-keepalive 25");
  EXPECT_EQ(tools_.routes.back(), "cwt0 10.0.0.2/32");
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

TEST(RouteScriptTest, MasksPrefixAndDoublesQuotes) {
  auto s = RouteScript("it's", "10.1.2.3/24");
  ASSERT_TRUE(s.ok());
  EXPECT_NE(s->find("-InterfaceAlias 'it''s'"), std::string::npos);
  EXPECT_NE(s->find("-DestinationPrefix '10.1.2.0/24' -InterfaceIndex"), std::string::npos);
  EXPECT_EQ(s->find("10.1.2.3"), std::string::npos);
  EXPECT_NE(s->find("-RouteMetric 5 -PolicyStore ActiveStore"), std::string::npos);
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
  EXPECT_NE(a, PublicKeyFingerprint("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg"));
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(PublicKeyFingerprint("abc"), "ba7816bf8f01");
}

TEST(InterfaceNameTest, Table) {
  for (std::string good : {"cwent0", "wg-a.1", "a"}) EXPECT_TRUE(ValidInterfaceName(good)) << good;
  for (std::string bad : {"", ".", "..", "a/b", "a b", "x;rm", "0123456789abcdef", "$(x)"})
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
}

}  // namespace
}  // namespace cwent::dataplane
