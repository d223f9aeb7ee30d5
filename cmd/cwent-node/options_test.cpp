/*
 * Checks the flag definitions by parsing argument lists against a made-up environment, without
 * touching the real one. The cases cover the built-in defaults, the environment's defaults, the
 * order of precedence between the two sources and the parser's own rules. The last test reads the
 * definitions without parsing and compares each name, help text and default, so a change to a flag
 * has to be repeated there.
 */
#include "options.h"

#include <map>

#include <gtest/gtest.h>

#include "base/format.h"
#include "dns/names.h"

namespace cwent::nodecmd {
namespace {

// What one parse leaves behind: the filled options, the parser's error and the arguments after the
// flags.
struct Parsed {
  Options opts;
  base::Error err;
  std::vector<std::string> rest;
};

// Defines the flags on a new set and parses args once, so no value carries over from one case to
// the next.
Parsed parse(std::map<std::string, std::string> env, std::vector<std::string> args) {
  Parsed p;
  base::FlagSet fs("cwent-node");
  // Throws the parser's output away, so the cases with bad flags do not fill the test log.
  fs.SetOutput([](std::string_view) {});
  DefineFlags(
      fs, p.opts,
      [env](const std::string& k) {
        // A missing name gives an empty string, the same answer as a variable that is set to
        // nothing.
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
      },
      "/state");
  // The environment has been read by now, so what is parsed here overrides it.
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(OptionsTest, Defaults) {
  auto p = parse({}, {});
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.opts.stateDir, "/state");
  EXPECT_EQ(p.opts.iface, "cwent0");
  EXPECT_EQ(p.opts.listenPort, 51821);
  EXPECT_EQ(p.opts.syncEvery, base::Duration::Seconds(10));
  EXPECT_EQ(p.opts.pathMode, "direct");
  EXPECT_EQ(p.opts.probeEvery, base::Duration::Seconds(30));
  EXPECT_EQ(p.opts.dataplane, "userspace");
  EXPECT_FALSE(p.opts.router);
  EXPECT_TRUE(p.opts.advertiseNAT);
  EXPECT_EQ(p.opts.acceptRoutes, "private");
  // The default address depends on the platform, so it is taken from the function and not written
  // out.
  EXPECT_EQ(p.opts.localAPI, DefaultLocalAPI());
  EXPECT_TRUE(p.opts.dns);
  EXPECT_EQ(p.opts.logFile, "");
}

// The switches follow two rules. The router, join and firewall variables turn on for a few words
// in any case, while CWENT_DNS turns off only for the exact text "false", so "FALSE" and "0" leave
// the names on.
TEST(OptionsTest, EnvironmentDefaults) {
  struct Case {
    std::string var, value;
    std::function<void(const Options&)> check;
  } cases[] = {
      {"CWENT_DNS", "FALSE", [](const Options& o) { EXPECT_TRUE(o.dns); }},
      {"CWENT_DNS", "0", [](const Options& o) { EXPECT_TRUE(o.dns); }},
      {"CWENT_DNS", "false", [](const Options& o) { EXPECT_FALSE(o.dns); }},
      {"CWENT_ROUTER", "  Yes ", [](const Options& o) { EXPECT_TRUE(o.router); }},
      {"CWENT_ROUTER", "on", [](const Options& o) { EXPECT_FALSE(o.router); }},
      {"CWENT_WAIT_FOR_JOIN", "TRUE", [](const Options& o) { EXPECT_TRUE(o.waitForJoin); }},
      {"CWENT_MANAGE_FIREWALL", "1", [](const Options& o) { EXPECT_TRUE(o.manageFirewall); }},
      {"CWENT_PATH_MODE", "", [](const Options& o) { EXPECT_EQ(o.pathMode, "direct"); }},
      {"CWENT_PATH_MODE", "Auto", [](const Options& o) { EXPECT_EQ(o.pathMode, "Auto"); }},
      {"CWENT_DATAPLANE", "kernel", [](const Options& o) { EXPECT_EQ(o.dataplane, "kernel"); }},
      {"CWENT_ACCEPT_ROUTES", "none", [](const Options& o) { EXPECT_EQ(o.acceptRoutes, "none"); }},
      {"CWENT_LOCAL_API", "/tmp/x.sock", [](const Options& o) { EXPECT_EQ(o.localAPI, "/tmp/x.sock"); }},
      {"CWENT_ADVERTISE_ENDPOINT", "192.0.2.1:51821",
       [](const Options& o) { EXPECT_EQ(o.advertiseEndpoint, "192.0.2.1:51821"); }},
      {"CWENT_LOG_FILE", "/var/log/n.log", [](const Options& o) { EXPECT_EQ(o.logFile, "/var/log/n.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    // Sets one variable at a time, so a case cannot pass because of another one's value.
    auto p = parse({{c.var, c.value}}, {});
    ASSERT_FALSE(p.err);
    c.check(p.opts);
  }
  // A flag beats the environment.
  auto p = parse({{"CWENT_PATH_MODE", "relay"}}, {"--path-mode=auto"});
  // The variable says relay and the flag says auto, so this tells which of the two wins.
  EXPECT_EQ(p.opts.pathMode, "auto");
}

// Covers how the parser splits a command line. Routes from two uses of the same flag end up in one
// list, in order and without the blank piece, and one dash works as well as two.
TEST(OptionsTest, CommandLineRules) {
  auto p = parse({}, {"--advertise-routes", "10.1.0.0/16, ,net-a=192.168.5.0/24", "-advertise-routes=172.16.0.0/12",
                      "--dns", "false", "--router"});
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.opts.advertiseRoutes,
            (std::vector<std::string>{"10.1.0.0/16", "net-a=192.168.5.0/24", "172.16.0.0/12"}));
  // A boolean never takes the next argument: "false" ends the flags.
  EXPECT_TRUE(p.opts.dns);
  // --router came after the word that ended the flags, so it was never read as a flag and is left
  // among the remaining arguments.
  EXPECT_FALSE(p.opts.router);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false", "--router"}));

  p = parse({}, {"--dns=false", "--sync-interval", "1m30s", "windows-setup", "--interface", "x"});
  ASSERT_FALSE(p.err);
  // With the equals sign the value belongs to the flag, so this form does switch the names off.
  EXPECT_FALSE(p.opts.dns);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(p.opts.syncEvery, base::Duration::Seconds(90));
  EXPECT_EQ(p.opts.iface, "cwent0");  // parsing stopped at the sub-command name

  // An unknown flag and a port that is not a number are both errors. The request for help comes
  // back as an error too, but with a value of its own that a caller can tell apart.
  EXPECT_TRUE(parse({}, {"--no-such-flag"}).err);
  EXPECT_TRUE(parse({}, {"--listen-port", "x"}).err);
  EXPECT_TRUE(parse({}, {"--help"}).err.Is(base::kErrHelp));
}

// The port is narrowed to an int later: a value beyond a UDP port is refused
// by the parser, not wrapped around into another port.
TEST(OptionsTest, ListenPortOutsideAUDPPortIsRefused) {
  // 4294967297 is 2^32 + 1 and would become port 1 if cut to 32 bits. The other two lie just
  // outside either end of the range.
  for (const char* v : {"4294967297", "65536", "-1"}) {
    SCOPED_TRACE(v);
    auto p = parse({}, {"--listen-port", v});
    ASSERT_TRUE(p.err);
    // The message repeats the value as it was typed and says that the range was the problem.
    EXPECT_EQ(p.err.message(), base::Sprintf("invalid value %q for flag -listen-port: value out of range", v));
  }
  // The upper limit itself is still accepted.
  auto p = parse({}, {"--listen-port=65535"});
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.opts.listenPort, 65535);
}

// Every flag, with the help text and default the usage shows.
TEST(OptionsTest, FlagsHaveTheirHelpTextsAndDefaults) {
  base::FlagSet fs("cwent-node");
  Options o;
  // With an empty environment the definitions fall back to the built-in defaults, apart from the
  // state directory, which is passed in.
  DefineFlags(fs, o, [](const std::string&) { return std::string(); }, "/state");
  struct Want {
    std::string name, usage, def;
  };
  // Sorted by name, which is the order VisitAll has to deliver, although DefineFlags begins with
  // state-dir. The dns entry takes its zone from dns::kOverlayZone while the help text spells it
  // out, so the test fails if the two drift apart.
  const std::vector<Want> want = {
      {"accept-routes",
       "which LAN routes of other devices to take: private (10/8, 172.16/12, 192.168/16, 100.64/10), all (public "
       "prefixes too) or none; never one wider than /8 or over this device's networks, LANs, control or relay",
       "private"},
      {"advertise-endpoint", "public WireGuard endpoint host:port", ""},
      {"advertise-routes",
       "comma-separated LAN prefixes to offer, approved in the panel (\"<network-id>=prefix\" for one network); "
       "implies --router",
       ""},
      {"advertise-routes-nat", "masquerade overlay traffic into the advertised LANs, so they need no return route",
       "true"},
      {"dataplane", "WireGuard dataplane: kernel or userspace", "userspace"},
      {"dns",
       "answer device names (<device>.<network>." + std::string(dns::kOverlayZone) +
           ".) inside the tunnel and point the system at them for those names only (Linux: systemd-resolved); "
           "userspace dataplane only",
       "true"},
      {"interface", "WireGuard interface name", "cwent0"},
      {"listen-port", "WireGuard UDP listen port", "51821"},
      {"local-api",
       "local read-only status API (named pipe on Windows, unix socket elsewhere) for the tray and `cwent status "
       "--local`; \"off\" disables it",
       DefaultLocalAPI()},
      {"log-file",
       "write the log to this file (rotated at 10 MB, one old file kept) instead of stdout; a Windows service "
       "defaults to <state-dir>\\cwent-node.log",
       ""},
      {"manage-firewall",
       "Windows: keep an inbound ICMPv4 echo rule for this device's overlay addresses (the peers' path checks ping "
       "them)",
       "false"},
      {"path-mode", "path mode: direct, relay, or auto", "direct"},
      {"path-probe-interval", "auto mode active path probe interval", "30s"},
      {"router", "route this device's approved LAN routes, only those inside its --advertise-routes; Linux only",
       "false"},
      {"state-dir", "Corwent node state directory", "/state"},
      {"sync-interval", "control/data-plane reconciliation interval", "10s"},
      {"version", "print version", "false"},
      {"wait-for-join",
       "stay up instead of exiting: wait for cwent join if the device hasn't joined yet (serving the local API), and "
       "retry a failed first sync; for installers that start the service first",
       "false"},
  };
  std::vector<Want> got;
  // Defaults are compared as text in the form the usage prints, such as "30s" for a duration.
  fs.VisitAll([&](const base::FlagSet::Flag& f) { got.push_back({f.name, f.usage, f.def_value}); });
  // Stops the test when a flag was added or removed without changing the list, and keeps the
  // indexing below within both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].usage, want[i].usage);
    EXPECT_EQ(got[i].def, want[i].def);
  }
}

}  // namespace
}  // namespace cwent::nodecmd
