#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "engine/engine.h"
#include "engine/fakes_for_test.h"
#include "engine/networks.h"
#include "platform/netcfg.h"

namespace cwent::engine {

struct engineTestAccess {
  static std::shared_ptr<tunmux::Mux> mux(Engine& e) {
    std::lock_guard lk(e.mu_);
    return e.mux_;
  }
};

namespace {

using dataplane::NetworkAddress;
using dataplane::Route;
using tunmux::FakeTun;

// The adapter of the k-th index as this platform names it.
std::string nameOf(int k) { return *platform::AdapterName("cw0", k); }

class MultiTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    opt_.NewTUN = [this](const std::string& name, int mtu) -> base::Result<std::unique_ptr<platform::Tun>> {
      tun_calls.push_back(name + "/" + std::to_string(mtu));
      if (tun_error) return tun_error;
      if (name == fail_tun_once) {
        fail_tun_once.clear();
        return base::Error::New("no tun here");
      }
      auto t = std::make_shared<FakeTun>();
      adapters[name] = t;
      return std::unique_ptr<platform::Tun>(std::make_unique<sharedTun>(t));
    };
    opt_.Route = [this](const std::string& name, const std::string& prefix) {
      hooks.push_back("route " + name + " " + prefix);
      return base::Error();
    };
    opt_.Unroute = [this](const std::string& name, const std::string& prefix) {
      hooks.push_back("unroute " + name + " " + prefix);
      return base::Error();
    };
  }

  Engine& fresh() {
    engine_ = New(opt_);
    return *engine_;
  }
  std::string indexFile() { return (dir_ / kIndexFile).string(); }
  // Whether Write hands a packet src -> dst to the adapter.
  bool delivered(const std::string& adapter, const std::string& src, const std::string& dst) {
    auto mux = engineTestAccess::mux(*engine_);
    if (!mux) return false;
    size_t before = adapters[adapter]->Written().size();
    tunmux::Pkt p = tunmux::IPv4(src.c_str(), dst.c_str());
    tunmux::Pkt framed(16, 0);
    framed.insert(framed.end(), p.begin(), p.end());
    std::span<uint8_t> buf(framed);
    EXPECT_TRUE(mux->Write(std::span<std::span<uint8_t>>(&buf, 1), 16).ok());
    return adapters[adapter]->Written().size() == before + 1;
  }

  std::map<std::string, std::shared_ptr<FakeTun>> adapters;
  std::vector<std::string> hooks;
  std::string fail_tun_once;  // the adapter whose next creation fails
};

const NetworkAddress kA{"a", "10.1.0.5", "10.1.0.0/16"};
const NetworkAddress kB{"b", "10.2.0.7", "10.2.0.0/16"};
const NetworkAddress kC{"c", "10.3.0.2", "10.3.0.0/24"};
const NetworkAddress kD{"d", "10.4.0.2", "10.4.0.0/24"};

TEST_F(MultiTest, OneNetworkIsTheSingleAdapterAndWritesNoFile) {
  Engine& e = fresh();
  auto pub = e.ConfigureNetworks({kA});
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(tun_calls, std::vector<std::string>{"cw0/1420"});
  EXPECT_EQ(configured, std::vector<std::string>{"cw0 10.1.0.5 1420"});
  EXPECT_FALSE(base::Exists(indexFile()));
  EXPECT_TRUE(e.Interfaces().empty());
  EXPECT_EQ(e.IfaceOfNetwork("a"), "cw0");
  EXPECT_EQ(engineTestAccess::mux(e), nullptr);
}

TEST_F(MultiTest, MovingToTwoNetworksKeepsTheBaseAdapterAndCarriesEndpoints) {
  Engine& e = start("10.1.0.5");
  testPeer peer = testPeer::Make();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(peer.pub, "10.1.0.9", "192.0.2.7:51820")}));
  const std::string moving =
      "dataplane: 2 networks; moving cw0 to one interface per network (WireGuard sessions re-handshake once)";

  auto pub = e.ConfigureNetworks({kA, kB});
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(*pub, LoadOrCreateKey(opt_.StateDir)->public_key);
  EXPECT_EQ(tun_calls, (std::vector<std::string>{"cw0/1420", "cw0/1420", nameOf(1) + "/1420"}));
  EXPECT_EQ(configured, (std::vector<std::string>{"cw0 10.1.0.5 1420", "cw0 10.1.0.5 1420",
                                                  nameOf(1) + " 10.2.0.7 1420"}));
  EXPECT_EQ(e.Interfaces(), (std::map<std::string, std::string>{{"a", "cw0"}, {"b", nameOf(1)}}));
  EXPECT_EQ(e.IfaceOfNetwork("b"), nameOf(1));
  EXPECT_EQ(e.IfaceOfNetwork("z"), "cw0");
  EXPECT_EQ(sink_->count(moving), 1);
  EXPECT_EQ(sink_->count("dataplane: network a on cw0, address 10.1.0.5/16"), 1);
  EXPECT_EQ(sink_->count("dataplane: network b on " + nameOf(1) + ", address 10.2.0.7/16"), 1);
  EXPECT_EQ(*base::ReadFileNoFollow(indexFile()), "{\n  \"networks\": {\n    \"a\": 0,\n    \"b\": 1\n  }\n}\n");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(indexFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // One device replaced the other over the same transport and port.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(bind_->opened_ports.back(), 51821);
  EXPECT_TRUE(bind_->isOpen());
  EXPECT_EQ(adapters.size(), 2u);

  // The old device's endpoint goes into the first pass on the new one.
  dev().take();
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(peer.pub, "10.1.0.9")}));
  EXPECT_EQ(devicePeers()[peer.hex].Endpoint, "192.0.2.7:51820");
  // The host route goes to the adapter of the peer's network.
  EXPECT_EQ(hooks.back(), "route cw0 10.1.0.9/32");
  ASSERT_FALSE(e.ReconcilePeers({peerCfg(peer.pub, "10.2.0.9")}));
  EXPECT_EQ(hooks.back(), "route " + nameOf(1) + " 10.2.0.9/32");

  // The same list again changes nothing.
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  EXPECT_EQ(tun_calls.size(), 3u);
  EXPECT_EQ(configured.size(), 3u);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(sink_->count(moving), 1);

  // Multi mode holds with one network left; closing ends it.
  ASSERT_TRUE(e.ConfigureNetworks({kB}).ok());
  EXPECT_EQ(e.Interfaces(), (std::map<std::string, std::string>{{"b", nameOf(1)}}));
  EXPECT_FALSE(e.Close());
  EXPECT_TRUE(e.Interfaces().empty());
  EXPECT_EQ(adapters[nameOf(1)]->Closes(), 1);
  ASSERT_TRUE(e.ConfigureNetworks({kB}).ok());
  EXPECT_EQ(tun_calls.back(), "cw0/1420");
  EXPECT_TRUE(e.Interfaces().empty());
  EXPECT_TRUE(base::Exists(indexFile())) << "interfaces.json is never deleted";
}

TEST(AssignIndexes, SavedFirstThenBaseThenByID) {
  struct Case {
    const char* name;
    std::map<std::string, int> saved;
    std::vector<NetworkAddress> list;
    std::string base;
    std::map<std::string, int> want;
  };
  const Case cases[] = {
      {"saved b and c keep theirs", {{"b", 0}, {"c", 3}}, {kA, kB, kC, kD}, "", {{"a", 1}, {"b", 0}, {"c", 3}, {"d", 2}}},
      {"a duplicate index goes to the first listed", {{"a", 1}, {"b", 1}}, {kB, kA}, "", {{"a", 0}, {"b", 1}}},
      {"the base address takes 0", {}, {kA, kB}, "10.2.0.7", {{"a", 1}, {"b", 0}}},
      {"a saved 0 outranks the base address", {{"a", 0}}, {kA, kB}, "10.2.0.7", {{"a", 0}, {"b", 1}}},
      {"saved networks no longer listed are dropped", {{"x", 0}, {"b", 2}}, {kA, kB}, "", {{"a", 0}, {"b", 2}}},
      {"a negative index is no index", {{"a", -1}}, {kA, kB}, "", {{"a", 0}, {"b", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(assignIndexes(c.saved, c.list, c.base), c.want) << c.name;
}

TEST_F(MultiTest, LoadIndexesIgnoresWhatIsNotAnIndex) {
  struct Case {
    const char* text;  // null: no file
    std::map<std::string, int> want;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"{\"networks\": {\"a\": 0, \"b\": 3}}", {{"a", 0}, {"b", 3}}},
      {"{\"networks\": {\"a\": -1, \"b\": 2}}", {{"b", 2}}},
      {"{\"networks\": {\"a\": \"1\", \"b\": 2.5, \"c\": 4}}", {{"c", 4}}},
      {"{\"networks\": [1, 2]}", {}},
      {"{\"networks\": {\"a\": 2147483647, \"b\": 2147483646}}", {{"b", 2147483646}}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir_);
    std::filesystem::remove(indexFile());
    if (c.text) {
      ASSERT_FALSE(base::WriteFileAtomic(indexFile(), c.text, 0600));
    }
    EXPECT_EQ(loadIndexes(dir_.string()), c.want) << (c.text ? c.text : "(no file)");
  }
  EXPECT_TRUE(loadIndexes("").empty());
  EXPECT_FALSE(saveIndexes("", {{"a", 0}}));
}

TEST_F(MultiTest, SavedIndexesNameTheAdapters) {
  std::filesystem::create_directories(dir_);
  ASSERT_FALSE(base::WriteFileAtomic(indexFile(), "{\"networks\": {\"b\": 0, \"c\": 3}}", 0600));
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB, kC, kD}).ok());
  EXPECT_EQ(e.Interfaces(), (std::map<std::string, std::string>{
                                {"a", nameOf(1)}, {"b", "cw0"}, {"c", nameOf(3)}, {"d", nameOf(2)}}));
  // Created in index order; no single device was open, so nothing moved.
  EXPECT_EQ(tun_calls,
            (std::vector<std::string>{"cw0/1420", nameOf(1) + "/1420", nameOf(2) + "/1420", nameOf(3) + "/1420"}));
  EXPECT_EQ(sink_->count("dataplane: 4 networks; moving cw0 to one interface per network (WireGuard sessions "
                         "re-handshake once)"),
            0);
  EXPECT_EQ(loadIndexes(dir_.string()), (std::map<std::string, int>{{"a", 1}, {"b", 0}, {"c", 3}, {"d", 2}}));

  // A file that lost the attached networks' indexes does not rename them: a
  // new network cannot take an adapter's name.
  ASSERT_FALSE(base::WriteFileAtomic(indexFile(), "{\"networks\": {\"e\": 1}}", 0600));
  const NetworkAddress e5{"e", "10.5.0.2", "10.5.0.0/24"};
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB, kC, kD, e5}).ok());
  EXPECT_EQ(e.IfaceOfNetwork("a"), nameOf(1));
  EXPECT_EQ(e.IfaceOfNetwork("e"), nameOf(4));
}

TEST_F(MultiTest, SavedIndexesWithoutANameAreNoIndexes) {
  struct Case {
    const char* base;
    const char* text;
    std::map<std::string, int> want;  // network -> index of its adapter's name
  };
  const Case cases[] = {
      {"cw0", "{\"networks\": {\"a\": 2147483647, \"b\": 1}}", {{"a", 0}, {"b", 1}}},
#ifndef _WIN32
      // A name longer than an interface name may be.
      {"cwtest000", "{\"networks\": {\"a\": 1, \"b\": 2147483646}}", {{"a", 1}, {"b", 0}}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(base::WriteFileAtomic(indexFile(), c.text, 0600));
    opt_.Interface = c.base;
    Engine& e = fresh();
    auto r = e.ConfigureNetworks({kA, kB});
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::map<std::string, std::string> want;
    for (const auto& [id, k] : c.want) want[id] = *platform::AdapterName(c.base, k);
    EXPECT_EQ(e.Interfaces(), want);
    EXPECT_EQ(loadIndexes(dir_.string()), c.want);
    EXPECT_FALSE(e.Close());
  }
}

TEST_F(MultiTest, ValidationErrorsChangeNothing) {
  struct Case {
    std::vector<NetworkAddress> list;
    std::string err;
  };
  const Case cases[] = {
      {{}, "no networks"},
      {{{"", "10.1.0.5", "10.1.0.0/16"}, kB}, "network without an ID"},
      {{kA, kB, {"a", "10.9.0.1", "10.9.0.0/16"}}, "network a listed twice"},
      {{{"a", "10.1.0.x", "10.1.0.0/16"}, kB}, "network a: invalid address \"10.1.0.x\""},
      {{{"a", "10.2.0.5", "10.1.0.0/16"}, kB}, "network a: address 10.2.0.5 is not in \"10.1.0.0/16\""},
      {{{"a", "10.1.0.5", "fd00::/64"}, kB}, "network a: address 10.1.0.5 is not in \"fd00::/64\""},
      {{{"a", "10.0.0.1", "10.0.0.0/8"}, {"b", "10.2.0.1", "10.2.0.0/16"}},
       "networks a and b overlap (10.0.0.0/8, 10.2.0.0/16)"},
  };
  Engine& e = fresh();
  for (const auto& c : cases) {
    auto r = e.ConfigureNetworks(c.list);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(tun_calls.empty());
}

#ifndef _WIN32
TEST_F(MultiTest, BaseNameTooLongForASecondAdapterFailsBeforeTheMove) {
  opt_.Interface = "abcdefghijklmn";
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA}).ok());
  auto r = e.ConfigureNetworks({kA, kB});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "2 networks need one interface each: adapter name \"abcdefghijklmn-2\" is longer than 15 bytes");
  EXPECT_EQ(devices.size(), 1u) << "the single adapter stays";
  EXPECT_EQ(tun_calls.size(), 1u);
}
#endif

TEST_F(MultiTest, ReaddressingKeepsTheAdapter) {
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  configured.clear();
  struct Step {
    NetworkAddress a;
    std::string new_self;
  };
  const Step steps[] = {
      {{"a", "10.1.0.9", "10.1.0.0/16"}, "10.1.0.9"},  // a new address
      {{"a", "10.1.0.9", "10.1.0.0/24"}, "10.1.0.9"},  // the prefix length alone
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(e.ConfigureNetworks({s.a, kB}).ok());
    EXPECT_EQ(configured.back(), "cw0 " + s.new_self + " 1420");
  }
  EXPECT_EQ(configured.size(), 2u);
  EXPECT_EQ(tun_calls.size(), 2u) << "no adapter made again";
  EXPECT_EQ(e.Interfaces().at("a"), "cw0");
  // The multiplexer took the new address and length: the old address and
  // what the /16 held beyond the /24 no longer reach the adapter.
  EXPECT_TRUE(delivered("cw0", "10.1.0.7", "10.1.0.9"));
  EXPECT_FALSE(delivered("cw0", "10.1.0.7", "10.1.0.5"));
  EXPECT_FALSE(delivered("cw0", "10.1.5.7", "10.1.0.9"));
}

// The networks a ConfigureNetworks error says could not be set up.
std::vector<std::string> failedNetworks(const base::Result<std::string>& r) {
  if (r.ok()) return {};
  const auto* nf = r.error().As<dataplane::NetworksFailed>();
  return nf ? nf->Networks : std::vector<std::string>{"(no payload)"};
}

TEST_F(MultiTest, AdapterFailures) {
  Engine& e = fresh();
  const std::string key = *e.ConfigureNetworks({kA, kB});
  // The address of a new network cannot be set: it is detached again and
  // tried anew next time.
  configure_error = base::Error::New("assign failed");
  auto r = e.ConfigureNetworks({kA, kB, kC});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "assign failed");
  EXPECT_EQ(failedNetworks(r), std::vector<std::string>{"c"});
  ASSERT_NE(r.error().As<dataplane::NetworksFailed>(), nullptr);
  EXPECT_EQ(r.error().As<dataplane::NetworksFailed>()->PublicKey, key);
  EXPECT_EQ(adapters[nameOf(2)]->Closes(), 1);
  EXPECT_FALSE(e.Interfaces().count("c"));
  configure_error = {};
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB, kC}).ok());
  EXPECT_EQ(e.Interfaces().at("c"), nameOf(2));

  // A network that cannot be made does not keep the ones after it out.
  const NetworkAddress e5{"e", "10.5.0.2", "10.5.0.0/24"};
  fail_tun_once = nameOf(3);
  r = e.ConfigureNetworks({kA, kB, kC, kD, e5});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "create " + nameOf(3) + ": no tun here");
  EXPECT_EQ(failedNetworks(r), std::vector<std::string>{"d"});
  EXPECT_EQ(e.Interfaces().size(), 4u) << "the networks before and after it are in place";
  EXPECT_EQ(e.IfaceOfNetwork("e"), nameOf(4));
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB, kC, kD, e5}).ok());
  EXPECT_EQ(e.IfaceOfNetwork("d"), nameOf(3));
}

// An adapter that went away cannot be given an address: the fake system
// refuses a closed adapter as the real one refuses a missing interface.
TEST_F(MultiTest, DetachedNetworkWhosePrefixChangedIsMadeAgain) {
  opt_.ConfigureIP = [this](const std::string& name, const std::string& addr, int mtu) {
    configured.push_back(name + " " + addr + " " + std::to_string(mtu));
    if (adapters.count(name) && adapters[name]->Closes() > 0) return base::Errorf("no interface %s", name);
    return base::Error();
  };
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  adapters[nameOf(1)]->FailReads(base::Error::New("adapter gone"));
  ASSERT_TRUE(adapters[nameOf(1)]->WaitClosed());
  ASSERT_TRUE(adapters[nameOf(1)]->WaitNoReader());

  const NetworkAddress b2{"b", "10.2.0.9", "10.2.0.0/24"};
  auto r = e.ConfigureNetworks({kA, b2, kC});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(sink_->count("dataplane: network b lost its adapter; re-creating"), 1);
  EXPECT_EQ(sink_->count("dataplane: network b on " + nameOf(1) + ", address 10.2.0.9/24"), 1);
  EXPECT_EQ(e.Interfaces(), (std::map<std::string, std::string>{{"a", "cw0"}, {"b", nameOf(1)}, {"c", nameOf(2)}}));
  EXPECT_TRUE(delivered(nameOf(1), "10.2.0.3", "10.2.0.9"));
  EXPECT_TRUE(delivered(nameOf(2), "10.3.0.9", "10.3.0.2"));
}

TEST_F(MultiTest, PrefixMovesThatWouldMeetOneAnother) {
  struct Case {
    const char* name;
    std::vector<NetworkAddress> before, after;
    int made;  // adapters made for the change
  };
  const Case cases[] = {
      // c takes the index b leaves, before d's.
      {"a new network takes the old prefix of one that moves",
       {{"a", "10.1.0.5", "10.1.0.0/16"}, {"b", "10.9.0.5", "10.9.0.0/16"}, {"d", "10.3.0.7", "10.3.0.0/16"}},
       {{"a", "10.1.0.5", "10.1.0.0/16"}, {"c", "10.3.0.8", "10.3.0.0/16"}, {"d", "10.4.0.7", "10.4.0.0/16"}},
       1},
      {"two networks swap prefixes",
       {{"a", "10.1.0.5", "10.1.0.0/16"}, {"b", "10.2.0.7", "10.2.0.0/16"}},
       {{"a", "10.2.0.5", "10.2.0.0/16"}, {"b", "10.1.0.7", "10.1.0.0/16"}},
       0},
      {"one takes the other's address, which moves on",
       {{"a", "10.1.0.5", "10.1.0.0/16"}, {"b", "10.2.0.7", "10.2.0.0/16"}},
       {{"a", "10.2.0.7", "10.2.0.0/16"}, {"b", "10.3.0.7", "10.3.0.0/16"}},
       0},
      {"two networks swap addresses",
       {{"a", "10.1.0.5", "10.1.0.0/16"}, {"b", "10.2.0.7", "10.2.0.0/16"}},
       {{"a", "10.2.0.7", "10.2.0.0/16"}, {"b", "10.1.0.5", "10.1.0.0/16"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    adapters.clear();
    // The system refuses an address another adapter still holds.
    std::map<std::string, std::string> held;  // adapter -> address
    opt_.ConfigureIP = [&](const std::string& name, const std::string& addr, int) {
      for (const auto& [other, a] : held) {
        if (other != name && a == addr && adapters[other]->Closes() == 0) {
          return base::Errorf("%s holds %s", other, addr);
        }
      }
      held[name] = addr;
      return base::Error();
    };
    Engine& e = fresh();
    ASSERT_TRUE(e.ConfigureNetworks(c.before).ok());
    size_t made = tun_calls.size();
    auto r = e.ConfigureNetworks(c.after);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      e.Close();
      continue;
    }
    EXPECT_EQ(static_cast<int>(tun_calls.size() - made), c.made);
    for (const auto& n : c.after) {
      const std::string iface = e.IfaceOfNetwork(n.NetworkID);
      EXPECT_EQ(held[iface], n.Address) << n.NetworkID;
      // The multiplexer agrees with the system: a peer's packet reaches the
      // adapter at its new address.
      auto peer = base::IPv4Addr::Parse(n.Address)->value() + 1;
      EXPECT_TRUE(delivered(iface, base::IPv4Addr(peer).String(), n.Address)) << n.NetworkID;
    }
    ASSERT_TRUE(e.ConfigureNetworks(c.after).ok()) << "nothing left to do";
    EXPECT_FALSE(e.Close());
  }
}

TEST_F(MultiTest, LeavingNetworksRemovesTheirAdapters) {
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB, kC}).ok());
  ASSERT_TRUE(e.ConfigureNetworks({kA, kC}).ok());
  EXPECT_EQ(sink_->count("dataplane: left network b; " + nameOf(1) + " removed"), 1);
  EXPECT_EQ(adapters[nameOf(1)]->Closes(), 1);
  EXPECT_EQ(loadIndexes(dir_.string()), (std::map<std::string, int>{{"a", 0}, {"c", 2}}));

  // One the multiplexer detached already (its reads failed) goes quietly.
  adapters[nameOf(2)]->FailReads(base::Error::New("adapter gone"));
  ASSERT_TRUE(adapters[nameOf(2)]->WaitClosed());
  ASSERT_TRUE(adapters[nameOf(2)]->WaitNoReader());
  ASSERT_TRUE(e.ConfigureNetworks({kA}).ok());
  EXPECT_EQ(sink_->count("dataplane: left network c; " + nameOf(2) + " removed"), 1);
  EXPECT_EQ(e.Interfaces(), (std::map<std::string, std::string>{{"a", "cw0"}}));
}

TEST_F(MultiTest, DetachedNetworkIsMadeAgainWithoutFailingOthers) {
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  const std::string lost = "dataplane: network b lost its adapter; re-creating";
  adapters[nameOf(1)]->FailReads(base::Error::New("adapter gone"));
  ASSERT_TRUE(adapters[nameOf(1)]->WaitClosed());
  ASSERT_TRUE(adapters[nameOf(1)]->WaitNoReader());

  // Route pushes go on for the other networks.
  EXPECT_FALSE(e.SetLocalRoutes({{"a", {"192.168.5.0/24"}}, {"b", {"192.168.6.0/24"}}}));
  EXPECT_EQ(sink_->count(lost), 1);
  EXPECT_FALSE(e.Interfaces().count("b"));
  EXPECT_TRUE(delivered("cw0", "10.1.0.7", "192.168.5.1")) << "a's own LAN route is in place";
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  EXPECT_EQ(e.Interfaces().at("b"), nameOf(1));
  EXPECT_EQ(tun_calls.back(), nameOf(1) + "/1420");

  // Found by the next ConfigureNetworks itself, and made again at once.
  adapters[nameOf(1)]->FailReads(base::Error::New("adapter gone"));
  ASSERT_TRUE(adapters[nameOf(1)]->WaitClosed());
  ASSERT_TRUE(adapters[nameOf(1)]->WaitNoReader());
  size_t made = tun_calls.size();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  EXPECT_EQ(tun_calls.size(), made + 1);
  EXPECT_EQ(sink_->count(lost), 2);
  EXPECT_TRUE(delivered(nameOf(1), "10.2.0.9", "10.2.0.7"));
}

TEST_F(MultiTest, PeerRoutesGoOnTheAdapterOfTheirNetwork) {
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  testPeer p1 = testPeer::Make(), p2 = testPeer::Make();
  if (p2.hex < p1.hex) std::swap(p1, p2);
  const std::string lan = "192.168.1.0/24";
  auto pass = [&](std::vector<dataplane::PeerConfig> peers) {
    hooks.clear();
    base::Error err = e.ReconcilePeers(peers);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> lan_hooks;
    for (const auto& h : hooks) {
      if (h.find("/32") == std::string::npos) lan_hooks.push_back(h);
    }
    return lan_hooks;
  };
  // Both announce it: one route, on the network of the peer whose key sorts
  // first.
  EXPECT_EQ(pass({peerCfg(p2.pub, "10.1.0.9", "", "", {}, {{lan, "a"}}),
                  peerCfg(p1.pub, "10.2.0.9", "", "", {}, {{lan, "b"}})}),
            std::vector<std::string>{"route " + nameOf(1) + " " + lan});
  // The first peer drops it: the route moves, leaving the old adapter first.
  EXPECT_EQ(pass({peerCfg(p2.pub, "10.1.0.9", "", "", {}, {{lan, "a"}}), peerCfg(p1.pub, "10.2.0.9")}),
            (std::vector<std::string>{"unroute " + nameOf(1) + " " + lan, "route cw0 " + lan}));
  // The network's filter takes it as a remote route: a packet from the LAN
  // reaches the node's adapter of a.
  EXPECT_TRUE(delivered("cw0", "192.168.1.20", "10.1.0.5"));
  EXPECT_FALSE(delivered(nameOf(1), "192.168.1.20", "10.2.0.7"));
  // A route of a network without its own adapter goes to the base name.
  EXPECT_EQ(pass({peerCfg(p2.pub, "10.1.0.9", "", "", {}, {{"172.16.0.0/16", "z"}})}),
            (std::vector<std::string>{"unroute cw0 " + lan, "route cw0 172.16.0.0/16"}));
}

// A peer's host route goes in the pass that it leaves, is removed or takes
// another address, on whichever adapter; an address that moves to another
// adapter leaves the old one first; a route that something else needs stays.
TEST_F(MultiTest, HostRoutesFollowTheirPeers) {
  Engine& e = fresh();
  ASSERT_TRUE(e.ConfigureNetworks({kA, kB}).ok());
  const std::string b = nameOf(1);
  testPeer p1 = testPeer::Make(), p2 = testPeer::Make(), p3 = testPeer::Make();
  auto hostHooks = [&] {
    std::vector<std::string> out;
    for (const auto& h : std::exchange(hooks, {})) {
      if (h.find("/32") != std::string::npos) out.push_back(h);
    }
    return out;
  };
  auto pass = [&](std::vector<dataplane::PeerConfig> peers) {
    base::Error err = e.ReconcilePeers(peers);
    EXPECT_FALSE(err) << err.message();
    return hostHooks();
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(pass({peerCfg(p1.pub, "10.1.0.9"), peerCfg(p2.pub, "10.2.0.9", "", "", {"10.1.0.20"})}),
            (V{"route cw0 10.1.0.20/32", "route cw0 10.1.0.9/32", "route " + b + " 10.2.0.9/32"}));
  // p1 renumbered, p2 loses its extra address.
  EXPECT_EQ(pass({peerCfg(p1.pub, "10.1.0.10"), peerCfg(p2.pub, "10.2.0.9")}),
            (V{"unroute cw0 10.1.0.20/32", "unroute cw0 10.1.0.9/32", "route cw0 10.1.0.10/32",
               "route " + b + " 10.2.0.9/32"}));
  // p2 removed, p3 takes p1's old address.
  EXPECT_EQ(pass({peerCfg(p1.pub, "10.1.0.10"), peerCfg(p3.pub, "10.1.0.9")}),
            (V{"unroute " + b + " 10.2.0.9/32", "route cw0 10.1.0.10/32", "route cw0 10.1.0.9/32"}));
  // The networks swap prefixes: p1's address now belongs to b's adapter and
  // leaves a's before it is routed there.
  ASSERT_TRUE(e.ConfigureNetworks({{"a", "10.2.0.5", "10.2.0.0/16"}, {"b", "10.1.0.7", "10.1.0.0/16"}}).ok());
  hooks.clear();
  EXPECT_EQ(pass({peerCfg(p1.pub, "10.1.0.10")}),
            (V{"unroute cw0 10.1.0.10/32", "unroute cw0 10.1.0.9/32", "route " + b + " 10.1.0.10/32"}));
  // A resolver route on the same address outlives the peer, and the peer's
  // route outlives the resolver's removal.
  ASSERT_FALSE(e.RouteTo(b, "10.1.0.10/32"));
  hooks.clear();
  EXPECT_EQ(pass({}), V{});
  ASSERT_FALSE(e.UnrouteFrom(b, "10.1.0.10/32"));
  EXPECT_EQ(hostHooks(), V{"unroute " + b + " 10.1.0.10/32"});
  pass({peerCfg(p1.pub, "10.1.0.10")});
  ASSERT_FALSE(e.RouteTo(b, "10.1.0.10/32"));
  ASSERT_FALSE(e.UnrouteFrom(b, "10.1.0.10/32"));
  EXPECT_EQ(hostHooks(), V{"route " + b + " 10.1.0.10/32"});
  // An address set between passes is the peer's until the next pass says otherwise.
  ASSERT_FALSE(e.SetPeerEndpoint(p1.pub, "10.1.0.11", "192.0.2.1:51820"));
  EXPECT_EQ(hostHooks(), V{"route " + b + " 10.1.0.11/32"});
  EXPECT_EQ(pass({peerCfg(p1.pub, "10.1.0.10")}), (V{"unroute " + b + " 10.1.0.11/32", "route " + b + " 10.1.0.10/32"}));
}

TEST_F(MultiTest, SingleModeRoutesAndListsNothing) {
  Engine& e = start("10.1.0.5");
  EXPECT_TRUE(e.Interfaces().empty());
  EXPECT_EQ(e.IfaceOfNetwork("a"), "cw0");
  EXPECT_FALSE(e.SetLocalRoutes({{"a", {"192.168.5.0/24"}}}));
  EXPECT_FALSE(e.RouteTo("cw0", "10.1.0.1/32"));
  EXPECT_FALSE(e.UnrouteFrom("cw0", "10.1.0.1/32"));
  EXPECT_EQ(hooks, (std::vector<std::string>{"route cw0 10.1.0.1/32", "unroute cw0 10.1.0.1/32"}));
}

TEST(AllowedText, AddressesGetTheirLength) {
  EXPECT_EQ(allowedText("10.1.2.3"), "10.1.2.3/32");
  EXPECT_EQ(allowedText("10.1.0.0/16"), "10.1.0.0/16");
  EXPECT_EQ(allowedPrefix("10.1.2.3")->String(), "10.1.2.3/32");
  EXPECT_FALSE(allowedPrefix("10.1.2").ok());
}

}  // namespace
}  // namespace cwent::engine
