/*
 * Checks the IPv4 adapter configuration against a real kernel: the tests create TUN adapters in a
 * private network namespace, change them through the platform calls and compare what the kernel
 * then holds. State is mostly read back, and foreign addresses and routes are made, with the `ip`
 * tool, so a mistake in the netlink code cannot hide behind its own reader. Adapters must be
 * configured, and so brought up, before routes can be added to them. Where a TUN cannot be created
 * these tests are skipped; the adapter name test needs no kernel state and runs anywhere.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/linux/private_netns_for_test.h"
#include "platform/netcfg.h"
#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

using linux_test::CanCreateTun;
using linux_test::InPrivateNetns;

// `ip -j <args>` of this thread's namespace: an independent view of what the
// kernel holds.
nlohmann::json Ip(std::vector<std::string> args) {
  // Options go before the object: {"link", "show"} runs as `ip -j link show`.
  args.insert(args.begin(), {"ip", "-j"});
  base::ProcessOptions o;
  o.argv = args;
  o.timeout = base::Duration::Seconds(10);
  auto r = base::Run(o);
  if (!r.ok() || !r->Success()) {
    // ASSERT_* needs a function returning void, so the failure is recorded by hand and an empty
    // array lets the callers' loops run zero times.
    ADD_FAILURE() << "ip failed: " << (r.ok() ? r->stderr_text : r.error().message());
    return nlohmann::json::array();
  }
  // Parsing empty text would throw; no output counts as no entries.
  if (r->stdout_text.empty()) return nlohmann::json::array();
  return nlohmann::json::parse(r->stdout_text);
}

// A failed ASSERT here leaves only this helper; the calling test goes on with its failure
// recorded.
void IpPlain(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  base::ProcessOptions o;
  o.argv = args;
  o.timeout = base::Duration::Seconds(10);
  auto r = base::Run(o);
  ASSERT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->stderr_text : r.error().message());
}

// "10.1.0.2/32" for every IPv4 address of dev.
std::vector<std::string> Addrs(const std::string& dev) {
  std::vector<std::string> out;
  for (const auto& link : Ip({"-4", "addr", "show", "dev", dev})) {
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      // Missing fields turn into "/-1", which matches no expected address, so an odd entry fails
      // the comparison instead of vanishing.
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", -1)));
    }
  }
  return out;
}

// The defaults also stand for a device that `ip` did not report: MTU 0 and down.
struct LinkState {
  int mtu = 0;
  bool up = false;
};
LinkState Link(const std::string& dev) {
  LinkState s;
  for (const auto& l : Ip({"link", "show", "dev", dev})) {
    s.mtu = l.value("mtu", 0);
    for (const auto& f : l.value("flags", nlohmann::json::array())) s.up = s.up || f == "UP";
  }
  return s;
}

// "dst scope" of each route of the main table through dev.
std::vector<std::string> Routes(const std::string& dev) {
  std::vector<std::string> out;
  for (const auto& r : Ip({"-4", "route", "show", "table", "main", "dev", dev})) {
    // `ip` leaves the scope out when it is global, hence the default. The order is the one `ip`
    // prints, and the tests compare it as it stands.
    out.push_back(r.value("dst", "") + " " + r.value("scope", "global"));
  }
  return out;
}

using Strings = std::vector<std::string>;

// Null means the failure is already recorded; callers must assert the pointer before using the
// adapter. The starting MTU of 1420 differs from those the tests set, so a change is visible.
std::unique_ptr<Tun> MakeTun(const std::string& name) {
  auto t = CreateTUN(name, 1420);
  if (!t.ok()) {
    ADD_FAILURE() << "create " << name << ": " << t.error().message();
    return nullptr;
  }
  return std::move(*t);
}

TEST(LinuxNetcfg, ConfigureIPv4ReplacesAddressesAndKeepsRoutes) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto tun = MakeTun("nc0");
    ASSERT_TRUE(tun);
    // Gives the later check for UP its meaning: ConfigureIPv4 itself must have raised the link.
    ASSERT_FALSE(Link("nc0").up) << "a fresh TUN starts down";

    auto err = ConfigureIPv4("nc0", "10.90.0.2", 1380);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Addrs("nc0"), Strings{"10.90.0.2/32"});
    EXPECT_EQ(Link("nc0").mtu, 1380);
    EXPECT_TRUE(Link("nc0").up);

    // The same configuration again changes nothing and succeeds.
    err = ConfigureIPv4("nc0", "10.90.0.2", 1380);
    // The address listing finds the exact /32, so the second call neither adds nor removes an
    // address.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Addrs("nc0"), Strings{"10.90.0.2/32"});

    // A new address replaces every IPv4 address, foreign ones included; MTU 0
    // keeps the MTU; routes through the adapter survive the change.
    ASSERT_FALSE(AddRoute("nc0", "10.92.0.0/24"));
    IpPlain({"addr", "add", "10.91.0.1/24", "dev", "nc0"});
    IpPlain({"addr", "add", "10.91.0.5/24", "dev", "nc0"});  // a secondary of the /24
    err = ConfigureIPv4("nc0", "10.90.0.3", 0);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Addrs("nc0"), Strings{"10.90.0.3/32"});
    EXPECT_EQ(Link("nc0").mtu, 1380);
    EXPECT_EQ(Routes("nc0"), Strings{"10.92.0.0/24 link"});

    // The address with another prefix length becomes the /32.
    IpPlain({"addr", "flush", "dev", "nc0"});
    IpPlain({"addr", "add", "10.90.0.3/16", "dev", "nc0"});
    // Same local address, but 16 bits instead of 32: it does not count as present, so the /32 is
    // added first and the /16 removed after it.
    ASSERT_FALSE(ConfigureIPv4("nc0", "10.90.0.3", 0));
    EXPECT_EQ(Addrs("nc0"), Strings{"10.90.0.3/32"});
  });
}

TEST(LinuxNetcfg, ConfigureIPv4Errors) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto a = MakeTun("nc0");
    auto b = MakeTun("nc1");
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(ConfigureIPv4("nc0", "10.90.0.2", 1400));
    ASSERT_FALSE(ConfigureIPv4("nc1", "10.90.0.9", 1400));

    struct Case {
      const char* name;
      const char* address;
      int mtu;
      std::string want;
    };
    // ConfigureIPv4 checks the address text, then the interface, the link settings and last the
    // address clash. A row must pass the earlier steps to reach its own: gone0 has a valid
    // address, and 70000 is refused with the link request, before addresses are touched.
    const std::vector<Case> cases = {
        {"nc0", "::ffff:10.90.0.5", 0, "invalid IPv4 address \"::ffff:10.90.0.5\""},
        {"nc0", "10.90.0.05", 0, "invalid IPv4 address \"10.90.0.05\""},
        {"nc0", "10.90.0.5/32", 0, "invalid IPv4 address \"10.90.0.5/32\""},
        {"nc0", "", 0, "invalid IPv4 address \"\""},
        {"gone0", "10.90.0.5", 0, "interface gone0: no such network interface"},
        {"nc0", "10.90.0.9", 0,
         "assign 10.90.0.9 to nc0: the address is already used by another interface: nc1 holds 10.90.0.9"},
        {"nc0", "10.90.0.5", 70000, "configure nc0 (MTU 70000): set link: invalid argument"},
    };
    for (const auto& c : cases) {
      auto err = ConfigureIPv4(c.name, c.address, c.mtu);
      EXPECT_EQ(err.message(), c.want) << c.name << " " << c.address;
    }
    // A refused configuration left both adapters as they were.
    EXPECT_EQ(Addrs("nc0"), Strings{"10.90.0.2/32"});
    EXPECT_EQ(Addrs("nc1"), Strings{"10.90.0.9/32"});
    EXPECT_EQ(Link("nc0").mtu, 1400);
  });
}

TEST(LinuxNetcfg, AddAndDelRoute) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto a = MakeTun("nc0");
    auto b = MakeTun("nc1");
    // Stays unconfigured and therefore down, for the "network is down" row below.
    auto down = MakeTun("nc2");
    ASSERT_TRUE(a && b && down);
    ASSERT_FALSE(ConfigureIPv4("nc0", "10.90.0.2", 0));
    ASSERT_FALSE(ConfigureIPv4("nc1", "10.90.0.3", 0));

    // Host bits are cleared; the same route again is done already.
    for (int i = 0; i < 2; ++i) {
      auto err = AddRoute("nc0", "10.92.1.7/24");
      ASSERT_FALSE(err) << err.message();
    }
    ASSERT_FALSE(AddRoute("nc0", "10.93.0.4/32"));
    // `ip` prints a host route without its /32. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(Routes("nc0"), (Strings{"10.92.1.0/24 link", "10.93.0.4 link"}));

    // Another adapter's route for the prefix stays beside ours, and removing
    // ours leaves it alone.
    ASSERT_FALSE(AddRoute("nc1", "10.92.1.0/24"));
    EXPECT_EQ(Routes("nc1"), Strings{"10.92.1.0/24 link"});
    EXPECT_EQ(Routes("nc0"), (Strings{"10.92.1.0/24 link", "10.93.0.4 link"}));
    for (int i = 0; i < 2; ++i) {
      auto err = DelRoute("nc0", "10.92.1.99/24");
      ASSERT_FALSE(err) << err.message();
    }
    EXPECT_EQ(Routes("nc0"), Strings{"10.93.0.4 link"});
    EXPECT_EQ(Routes("nc1"), Strings{"10.92.1.0/24 link"});

    // A metric of its own; the same route again is still one route.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(AddRouteMetric("nc0", "10.96.0.0/16", 5));
    auto with_metric = Ip({"-4", "route", "show", "table", "main", "dev", "nc0", "10.96.0.0/16"});
    ASSERT_EQ(with_metric.size(), size_t{1});
    EXPECT_EQ(with_metric[0].value("metric", 0), 5);
    // DelRoute passes metric 0, which sends no priority attribute, so the route with metric 5
    // matches too.
    ASSERT_FALSE(DelRoute("nc0", "10.96.0.0/16"));

    // A route of another protocol through the adapter (made by hand) goes too.
    IpPlain({"route", "add", "10.94.0.0/16", "dev", "nc0", "proto", "static"});
    ASSERT_FALSE(DelRoute("nc0", "10.94.0.0/16"));
    EXPECT_EQ(Routes("nc0"), Strings{"10.93.0.4 link"});

    struct Case {
      const char* what;
      base::Error err;
      std::string want;  // empty: success
    };
    // The calls run while this table is built, from top to bottom, before the first comparison.
    // Prefix errors come back bare because parsing precedes the "route ... via ..." wrapping.
    const std::vector<Case> cases = {
        {"unroute, adapter gone", DelRoute("gone0", "10.92.0.0/24"), ""},
        {"route, adapter gone", AddRoute("gone0", "10.92.0.0/24"),
         "route 10.92.0.0/24 via gone0: interface gone0: no such network interface"},
        {"route, bad prefix", AddRoute("nc0", "10.92.0.0/33"), "invalid prefix \"10.92.0.0/33\""},
        {"unroute, bad prefix", DelRoute("nc0", "10.92.0.0"), "invalid prefix \"10.92.0.0\""},
        {"route, link down", AddRoute("nc2", "10.95.0.0/24"), "route 10.95.0.0/24 via nc2: add route: network is down"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.what;
  });
}

// The routes through one adapter are listed with their metrics, and a
// removal by metric leaves the same prefix with another metric alone.
TEST(LinuxNetcfg, AdapterRoutesAndRemovalByMetric) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto a = MakeTun("nc0");
    auto b = MakeTun("nc1");
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(ConfigureIPv4("nc0", "10.90.0.2", 0));
    ASSERT_FALSE(ConfigureIPv4("nc1", "10.90.0.3", 0));
    ASSERT_FALSE(AddRouteMetric("nc0", "10.93.0.4/32", 5));
    // The metric is part of a route's identity, so this is a second route beside the one with
    // metric 5, not EEXIST.
    ASSERT_FALSE(AddRoute("nc0", "10.93.0.4/32"));
    ASSERT_FALSE(AddRoute("nc0", "10.92.1.0/24"));
    ASSERT_FALSE(AddRouteMetric("nc1", "10.93.0.5/32", 5));
    auto listed = [](const std::string& name) {
      Strings out;
      auto routes = AdapterRoutes(name);
      EXPECT_TRUE(routes.ok()) << routes.error().message();
      if (routes.ok()) {
        for (const auto& r : *routes) out.push_back(r.prefix.String() + " " + std::to_string(r.metric));
      }
      // Sorted so that the comparisons do not depend on the order of the kernel's dump.
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(listed("nc0"), (Strings{"10.92.1.0/24 0", "10.93.0.4/32 0", "10.93.0.4/32 5"}));
    EXPECT_EQ(listed("nc1"), Strings{"10.93.0.5/32 5"});
    ASSERT_FALSE(DelRouteMetric("nc0", "10.93.0.4/32", 5));
    ASSERT_FALSE(DelRouteMetric("nc0", "10.93.0.4/32", 5));  // gone already: done
    EXPECT_EQ(listed("nc0"), (Strings{"10.92.1.0/24 0", "10.93.0.4/32 0"}));
    // A missing adapter gives an empty list, not an error.
    EXPECT_EQ(listed("gone0"), Strings{});
  });
}

TEST(LinuxNetcfg, RouteIfacesNamesTheOutgoingInterface) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto a = MakeTun("nc0");
    ASSERT_TRUE(a);
    IpPlain({"link", "set", "lo", "up"});
    ASSERT_FALSE(ConfigureIPv4("nc0", "10.90.0.2", 0));
    ASSERT_FALSE(AddRoute("nc0", "10.92.0.0/24"));

    struct Case {
      const char* address;
      std::string want;
      bool ok;
    };
    const std::vector<Case> cases = {
        {"10.92.0.50", "nc0", true},
        {"::ffff:10.92.0.50", "nc0", true},
        {"127.0.0.1", "lo", true},
        {"10.99.0.1", "", false},  // no route at all
        {"fe80::1", "", false},
        {"not-an-address", "", false},
    };
    std::vector<std::string> all;
    for (const auto& c : cases) {
      all.push_back(c.address);
      auto one = RouteIfaces({c.address});
      ASSERT_EQ(one.size(), 1u);
      const auto& r = one[0];
      EXPECT_EQ(r.ok(), c.ok) << c.address << ": " << r.error().message();
      if (r.ok()) {
        EXPECT_EQ(*r, c.want) << c.address;
      }
    }
    // The batch form gives the same answers, in order.
    auto batch = RouteIfaces(all);
    // Refused addresses keep their place in the result, so entry i belongs to address i; the loop
    // indexes both lists and needs equal sizes.
    ASSERT_EQ(batch.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(batch[i].ok(), cases[i].ok) << cases[i].address;
      if (batch[i].ok()) {
        EXPECT_EQ(*batch[i], cases[i].want) << cases[i].address;
      }
    }
  });
}

TEST(LinuxNetcfg, AdapterNames) {
  struct Case {
    const char* base;
    int index;
    std::string want;  // empty: refused
  };
  // Index 0 keeps the base name and index i appends i + 1, so 9 gives "-10". The limit applies to
  // the finished name: 13 letters plus "-2" make 15 bytes and pass, 14 letters make 16 and fail.
  const std::vector<Case> cases = {
      {"cwent0", 0, "cwent0"},
      {"cwent0", 1, "cwent0-2"},
      {"cwent0", 9, "cwent0-10"},
      {"abcdefghijklm", 1, "abcdefghijklm-2"},  // 15 bytes
      {"abcdefghijklmn", 1, ""},                // 16 bytes
      {"abcdefghijklmnop", 0, ""},
      {"cwent0", -1, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = AdapterName(c.base, c.index);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.base << " " << c.index;
    } else {
      ASSERT_TRUE(r.ok()) << c.base << " " << c.index << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // The message quotes the name with its suffix, not the base passed in, since the length is
  // checked after the name is built.
  EXPECT_EQ(AdapterName("abcdefghijklmn", 1).error().message(),
            "adapter name \"abcdefghijklmn-2\" is longer than 15 bytes");
}

}  // namespace
}  // namespace cwent::platform
