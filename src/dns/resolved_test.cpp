/*
 * Checks the exact commands and their order that Resolved issues, without running resolvectl or
 * touching a route. Fixture passes in three callbacks that write into one shared list, calls, so a
 * test sees route changes and tool runs in the order they happened. By setting fail_verb and fail
 * before Apply, a test makes one step fail and then checks both the error text and how far the
 * sequence got.
 */
#include "dns/resolved.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "dataplane/kernel.h"
#include "dns/nrpt.h"

namespace cwent::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes literals that parse: the result is dereferenced without a check.
base::IPv4Addr A(const char* s) { return *base::IPv4Addr::Parse(s); }

// Records each run as one line of arguments; answers with `fail` for the
// verb named in `fail_verb`.
struct Fixture {
  std::vector<std::string> calls;
  std::string fail_verb;
  // The default answer is a tool that ran, printed nothing and exited with status 1.
  base::Result<base::ProcessResult> fail = base::ProcessResult{"", "", 1, 0, false};
  std::vector<base::Duration> limits;

  // The callbacks hold a pointer to this Fixture, so it must outlive the Resolved made here.
  std::shared_ptr<Resolved> Make() {
    return std::make_shared<Resolved>(
        [this](const std::string& a, const std::string& p) {
          calls.push_back("route " + a + " " + p);
          return base::Error();
        },
        [this](const std::string& a, const std::string& p) {
          calls.push_back("unroute " + a + " " + p);
          return base::Error();
        },
        [this](const base::ProcessOptions& po) -> base::Result<base::ProcessResult> {
          std::string line;
          for (const auto& a : po.argv) line += (line.empty() ? "" : " ") + a;
          calls.push_back(line);
          limits.push_back(po.timeout);
          EXPECT_FALSE(po.stdin_data.has_value());
          // argv[0] is the program, so the verb to compare is argv[1].
          if (po.argv.size() > 1 && po.argv[1] == fail_verb) return fail;
          return base::ProcessResult{"", "", 0, 0, false};
        },
        "/x/resolvectl");
  }
};

TEST(ResolvedTest, ApplyAndRevert) {
  Fixture f;
  auto os = f.Make();
  EXPECT_EQ(os->Note(), "via systemd-resolved");
  ASSERT_FALSE(os->Apply("cwent0", A("100.80.0.1"), {"home.cwent.internal", "lab.cwent.internal"},
                         {"0.80.100.in-addr.arpa"}));
  // The route to the resolver, a /32 for the single address, comes before the first resolvectl
  // run. Only the first domain goes without "~"; the second domain and the reverse domain are
  // marked as routing-only.
  EXPECT_THAT(f.calls, ElementsAre("route cwent0 100.80.0.1/32", "/x/resolvectl dns cwent0 100.80.0.1",
                                   "/x/resolvectl domain cwent0 home.cwent.internal ~lab.cwent.internal "
                                   "~0.80.100.in-addr.arpa",
                                   "/x/resolvectl default-route cwent0 false", "/x/resolvectl llmnr cwent0 no",
                                   "/x/resolvectl mdns cwent0 no", "/x/resolvectl flush-caches"));
  EXPECT_THAT(f.limits, ::testing::Each(kResolvectlLimit));
  f.calls.clear();
  EXPECT_FALSE(os->Revert("cwent0"));
  EXPECT_THAT(f.calls, ElementsAre("unroute cwent0 100.80.0.1/32", "/x/resolvectl revert cwent0",
                                   "/x/resolvectl flush-caches"));
}

// The verbs run as dns, domain, default-route, llmnr, mdns, flush-caches, so a failure in mdns
// means five runs and one in default-route means three. The cases cover a failed exit with output,
// a failed exit without output, and a runner that returns an error in place of a result.
TEST(ResolvedTest, FailuresStopTheSteps) {
  struct Case {
    std::string verb;
    base::Result<base::ProcessResult> answer;
    std::string want;
    size_t runs;  // resolvectl runs made
  } cases[] = {
      {"dns", base::ProcessResult{"Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not "
                                  "found.\n", "", 1, 0, false},
       "resolvectl dns: exit status 1: Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service "
       "not found.",
       1},
      {"domain", base::ProcessResult{"", "", 1, 0, false}, "resolvectl domain: exit status 1", 2},
      {"mdns", base::Error::New("timed out after 10s"), "resolvectl mdns: timed out after 10s", 5},
      {"default-route", base::Error::New("exec: \"resolvectl\": executable file not found in $PATH"),
       "resolvectl default-route: exec: \"resolvectl\": executable file not found in $PATH", 3},
  };
  for (auto& c : cases) {
    Fixture f;
    f.fail_verb = c.verb;
    f.fail = c.answer;
    auto os = f.Make();
    base::Error err = os->Apply("cwent0", A("100.80.0.1"), {"home.cwent.internal"}, {});
    EXPECT_EQ(err.message(), c.want);
    // The extra 1 is the "route" entry, which is logged before the first run.
    EXPECT_EQ(f.calls.size(), 1 + c.runs) << c.verb;
  }
  // Output from the tool is made safe for the log.
  Fixture f;
  f.fail_verb = "dns";
  f.fail = base::ProcessResult{"bad\x1b[31m\n", "", 1, 0, false};
  EXPECT_THAT(f.Make()->Apply("cwent0", A("100.80.0.1"), {"home.cwent.internal"}, {}).message(),
              ::testing::Not(::testing::HasSubstr("\x1b")));
}

// Every interface name the node starts with gets the system's name rules: the
// node refuses at its start whatever they would refuse on every pass.
TEST(ResolvedTest, EveryInterfaceNameTheNodeTakesGetsNameRules) {
  struct Case {
    std::string name;
    bool node_takes;
  };
  const std::vector<Case> cases = {
      {"cwent0", true}, {"a", true},     {"A_b.c-d", true},  {"123456789012345", true}, {"cwent0-2", true},
      {"wg=1", false},  {"wg+1", false}, {"-cw0", false},    {"cw 0", false},           {"it's", false},
      {"x;rm", false},  {"cw~0", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // rules is true only when Apply succeeds and psQuote accepts the same name. The check goes one
    // way: a name the node takes must pass both, while for a name it refuses the value of rules is
    // not looked at.
    bool rules = !f.Make()->Apply(c.name, A("100.80.0.1"), {"home.cwent.internal"}, {}) && psQuote(c.name).ok();
    EXPECT_EQ(dataplane::ValidInterfaceName(c.name), c.node_takes) << c.name;
    if (c.node_takes) {
      EXPECT_TRUE(rules) << c.name;
    }
  }
}

// The empty call list shows that not even the route was added. In the third case the bad name is
// the second domain, so this also proves that the whole list is checked before the first step.
TEST(ResolvedTest, RefusesNamesBeforeAnythingRuns) {
  struct Case {
    std::string adapter;
    std::vector<std::string> domains;
    std::string want;
  } cases[] = {
      {"cwent 0", {"home.cwent.internal"}, "refusing \"cwent 0\" in a resolvectl command"},
      {"--help", {"home.cwent.internal"}, "refusing \"--help\" in a resolvectl command"},
      {"cwent0", {"home.cwent.internal", "x;rm"}, "refusing \"x;rm\" in a resolvectl command"},
      {"cwent0", {"-h"}, "refusing \"-h\" in a resolvectl command"},
      {"cwent0", {}, "no domains for cwent0"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Make()->Apply(c.adapter, A("100.80.0.1"), c.domains, {}).message(), c.want);
    EXPECT_THAT(f.calls, IsEmpty()) << c.want;
  }
  // Revert calls Remove before it checks the name. No Apply came before, so there is no route to
  // take out and the list stays empty.
  Fixture f;
  EXPECT_EQ(f.Make()->Revert("-x").message(), "refusing \"-x\" in a resolvectl command");
  EXPECT_THAT(f.calls, IsEmpty());
}

}  // namespace
}  // namespace cwent::dns
