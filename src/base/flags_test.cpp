/*
 * Exercises flag definition, parsing, usage text and boolean spellings through the public
 * interface. Most tests start from a fresh NodeFlags, which binds flags of every kind to its own
 * members and collects printed text in a string. The central table runs argument lists through
 * Parse and compares either the error and full output, or one value and the remaining arguments.
 * Further tests cover help, visiting, defaults, owned storage, ranged integers and definitions
 * that abort the process.
 */
#include "base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cwent::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The node's kind of flag set, with every flag type.
struct NodeFlags {
  // Holds pointers to the members below and callbacks that capture this, so a NodeFlags has to
  // stay at one address.
  FlagSet fs{"cwent-node"};
  std::string iface, state_dir;
  uint64_t port = 0;
  Duration sync;
  bool dns = false, verbose = false, version = false;
  int64_t n = 0;
  std::vector<std::string> routes;
  std::string output;

  NodeFlags() {
    fs.StringVar(&iface, "interface", "cwent0", "interface name");
    fs.UintVar(&port, "listen-port", 51821, "UDP port to listen on");
    fs.DurationVar(&sync, "sync-interval", Duration::Seconds(10), "how often to reconcile");
    fs.BoolVar(&dns, "dns", true, "serve overlay DNS");
    fs.BoolVar(&verbose, "v", false, "verbose");
    // The back-quoted word should replace the type word "int" in the usage.
    fs.IntVar(&n, "n", 0, "a `count` of things");
    fs.StringVar(&state_dir, "state-dir", "", "state `directory`");
    // The line break checks the indenting of continued usage text, and the value "bad" gives a way
    // to see a callback's error pass through Parse.
    fs.Func("route", "add a route\nmay repeat", [this](std::string_view v) -> Error {
      if (v == "bad") return Error::New("bad route");
      routes.emplace_back(v);
      return Error();
    });
    fs.BoolVar(&version, "version", false, "print the version");
    // Captures messages and usage that would otherwise go to standard error.
    fs.SetOutput([this](std::string_view s) { output += s; });
  }
};

// Sorted by name, not in the order of definition. Defaults equal to the type's zero value have no
// suffix, so -n, -state-dir, -v and -version show none, while -dns does because its default is
// true.
constexpr char kDefaults[] =
    "  -dns\n"
    "    \tserve overlay DNS (default true)\n"
    "  -interface string\n"
    "    \tinterface name (default \"cwent0\")\n"
    "  -listen-port uint\n"
    "    \tUDP port to listen on (default 51821)\n"
    "  -n count\n"
    "    \ta count of things\n"
    "  -route value\n"
    "    \tadd a route\n"
    "    \tmay repeat\n"
    "  -state-dir directory\n"
    "    \tstate directory\n"
    "  -sync-interval duration\n"
    "    \thow often to reconcile (default 10s)\n"
    "  -v\tverbose\n"
    "  -version\n"
    "    \tprint the version\n";

TEST(FlagSet, DefaultsTextLikeGo) {
  NodeFlags f;
  EXPECT_EQ(f.fs.DefaultsText(), kDefaults);
  // Parse has not run here, so these values show that defining a flag already fills its variable.
  EXPECT_EQ(f.iface, "cwent0");
  EXPECT_EQ(f.port, 51821u);
  EXPECT_TRUE(f.dns);
}

// A row with an error is checked for its message and output alone; its field, value and rest are
// not looked at.
struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // empty: success
  std::string field;  // a flag to check, by its current value text
  std::string value;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParseRules) {
  // Values are compared as text after conversion, so the row for "-n=-010" expects "-8": the sign
  // comes off, the leading 0 selects octal, and 010 is 8. "08" fails since 8 is no octal digit.
  const ParseCase cases[] = {
      // A bool flag never takes the next argument.
      {{"--dns", "false"}, "", "dns", "true", {"false"}},
      {{"-dns=false", "x"}, "", "dns", "false", {"x"}},
      {{"--dns=0"}, "", "dns", "false", {}},
      {{"-dns=f"}, "", "dns", "false", {}},
      {{"-dns=F"}, "", "dns", "false", {}},
      {{"-dns=False"}, "", "dns", "false", {}},
      {{"-dns=FALSE"}, "", "dns", "false", {}},
      {{"-v=T"}, "", "v", "true", {}},
      {{"-v=TRUE", "-v=True"}, "", "v", "true", {}},
      {{"-v=1"}, "", "v", "true", {}},
      {{"-dns=x"}, R"(invalid boolean value "x" for -dns: parse error)", "", "", {}},
      {{"-dns=yes"}, R"(invalid boolean value "yes" for -dns: parse error)", "", "", {}},
      {{"-dns="}, R"(invalid boolean value "" for -dns: parse error)", "", "", {}},
      // Values after "=" or in the next argument; one or two dashes.
      {{"-interface", "wg9", "rest"}, "", "interface", "wg9", {"rest"}},
      {{"--interface=wg9"}, "", "interface", "wg9", {}},
      {{"-interface="}, "", "interface", "", {}},
      {{"-interface=a=b"}, "", "interface", "a=b", {}},
      {{"-n", "-5"}, "", "n", "-5", {}},
      // Parsing stops at the first non-flag, and after "--" (consumed).
      {{"-listen-port=7", "rest", "-v"}, "", "v", "false", {"rest", "-v"}},
      {{"--", "-v"}, "", "v", "false", {"-v"}},
      {{"-v", "--", "--", "a"}, "", "v", "true", {"--", "a"}},
      {{"-", "-v"}, "", "v", "false", {"-", "-v"}},
      {{"x", "--"}, "", "v", "false", {"x", "--"}},
      // Numbers with Go's prefixes and underscores; durations.
      {{"-n", "0x10"}, "", "n", "16", {}},
      {{"-n=-010"}, "", "n", "-8", {}},
      {{"-n=0b101"}, "", "n", "5", {}},
      {{"-n=0o17"}, "", "n", "15", {}},
      {{"-n=1_000"}, "", "n", "1000", {}},
      {{"-n=+3"}, "", "n", "3", {}},
      {{"-n=-9223372036854775808"}, "", "n", "-9223372036854775808", {}},
      {{"-listen-port=18446744073709551615"}, "", "listen-port", "18446744073709551615", {}},
      {{"-sync-interval", "1m30s"}, "", "sync-interval", "1m30s", {}},
      {{"-sync-interval=0"}, "", "sync-interval", "0s", {}},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)", "", "", {}},
      {{"-n=_1"}, R"(invalid value "_1" for flag -n: parse error)", "", "", {}},
      {{"-n=1__0"}, R"(invalid value "1__0" for flag -n: parse error)", "", "", {}},
      {{"-n=08"}, R"(invalid value "08" for flag -n: parse error)", "", "", {}},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)", "", "", {}},
      {{"-n=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -n: value out of range)", "", "",
       {}},
      {{"-listen-port=-1"}, R"(invalid value "-1" for flag -listen-port: parse error)", "", "", {}},
      {{"-listen-port=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -listen-port: value out of range)", "", "", {}},
      {{"-sync-interval=5"}, R"(invalid value "5" for flag -sync-interval: parse error)", "", "", {}},
      {{"-route=bad"}, R"(invalid value "bad" for flag -route: bad route)", "", "", {}},
      // Syntax errors and unknown flags.
      {{"-n"}, "flag needs an argument: -n", "", "", {}},
      {{"--interface"}, "flag needs an argument: -interface", "", "", {}},
      {{"---x"}, "bad flag syntax: ---x", "", "", {}},
      {{"-=x"}, "bad flag syntax: -=x", "", "", {}},
      {{"--=x"}, "bad flag syntax: --=x", "", "", {}},
      {{"-x"}, "flag provided but not defined: -x", "", "", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", "", "", {}},
      {{"-v", "-x", "rest"}, "flag provided but not defined: -x", "", "", {}},
  };
  for (const ParseCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // A new set for each row, so values, set marks and output from one case cannot leak into the
    // next.
    NodeFlags f;
    Error err = f.fs.Parse(c.args);
    if (!c.error.empty()) {
      // An Error tests true when it holds a failure, so ASSERT_FALSE on a Parse result elsewhere
      // means success.
      ASSERT_TRUE(err) << label;
      EXPECT_EQ(err.message(), c.error) << label;
      // The message, then the usage.
      EXPECT_EQ(f.output, c.error + "\nUsage of cwent-node:\n" + kDefaults) << label;
      // Error rows leave field empty, so the value checks below would have nothing to look up.
      continue;
    }
    ASSERT_FALSE(err) << label << ": " << err.message();
    EXPECT_EQ(f.fs.ValueText(c.field), c.value) << label;
    EXPECT_EQ(f.fs.Args(), c.rest) << label;
    // A successful parse must print nothing at all.
    EXPECT_EQ(f.output, "") << label;
  }
}

TEST(FlagSet, FuncFlagSeesEveryValue) {
  NodeFlags f;
  // The last value is an empty argument; it still counts as a value because the parser checks that
  // an argument exists, not that it has text.
  ASSERT_FALSE(f.fs.Parse({"-route", "a", "--route=b", "-route", ""}));
  EXPECT_THAT(f.routes, ElementsAre("a", "b", ""));
  EXPECT_TRUE(f.fs.IsSet("route"));
}

TEST(FlagSet, HelpWhenNotDefined) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    NodeFlags f;
    // The undefined -x after the help flag shows that parsing stops there: if it were reached, its
    // message would appear in the output.
    Error err = f.fs.Parse({"-v", arg, "-x"});
    EXPECT_TRUE(err.Is(kErrHelp)) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.output, std::string("Usage of cwent-node:\n") + kDefaults) << arg;
  }
  // A defined "help" flag is an ordinary flag.
  FlagSet fs;
  bool help = false;
  // Once "help" is defined the lookup succeeds, so the built-in help branch is not entered and
  // Parse returns no error.
  fs.BoolVar(&help, "help", false, "show help");
  EXPECT_FALSE(fs.Parse({"--help"}));
  EXPECT_TRUE(help);
}

TEST(FlagSet, UsageVariants) {
  FlagSet unnamed;
  std::string out;
  unnamed.SetOutput([&](std::string_view s) { out += s; });
  // The back-quoted x becomes the value word, giving "-x x", and the empty default adds no suffix.
  unnamed.String("x", "", "an `x`");
  EXPECT_EQ(unnamed.Parse({"-y"}).message(), "flag provided but not defined: -y");
  EXPECT_EQ(out, "flag provided but not defined: -y\nUsage:\n  -x x\n    \tan x\n");

  FlagSet custom("join");
  int calls = 0;
  // Both sets append to the same string, so the first one's text has to go before the second is
  // checked.
  out.clear();
  custom.SetOutput([&](std::string_view s) { out += s; });
  // A custom printer replaces the heading and the defaults alike. Help adds no message of its own,
  // so out is expected to stay empty.
  custom.SetUsage([&] { ++calls; });
  EXPECT_TRUE(custom.Parse({"-h"}).Is(kErrHelp));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out, "");
}

TEST(FlagSet, VisitSetFlagsOnly) {
  NodeFlags f;
  // The interface value equals its default, yet must count as given. Everything after "--" is
  // positional, so -n is not set although its name appears.
  ASSERT_FALSE(f.fs.Parse({"-interface", "cwent0", "-dns=true", "--", "-n", "5"}));
  std::vector<std::string> seen;
  f.fs.Visit([&](const FlagSet::Flag& fl) { seen.push_back(fl.name); });
  // Given explicitly, even with the default value; in lexical order.
  EXPECT_THAT(seen, ElementsAre("dns", "interface"));
  EXPECT_TRUE(f.fs.IsSet("interface"));
  EXPECT_FALSE(f.fs.IsSet("n"));
  size_t all = 0;
  f.fs.VisitAll([&](const FlagSet::Flag&) { ++all; });
  // Counts every definition in NodeFlags, so adding a flag there means changing this number and
  // kDefaults too.
  EXPECT_EQ(all, 9u);
  EXPECT_EQ(f.fs.NArg(), 2u);
  EXPECT_EQ(f.fs.Arg(1), "5");
  // Two arguments remain, so index 2 is one past the end and yields an empty string.
  EXPECT_EQ(f.fs.Arg(2), "");
  EXPECT_TRUE(f.fs.Parsed());
}

TEST(FlagSet, LookupAndSet) {
  NodeFlags f;
  const FlagSet::Flag* fl = f.fs.Lookup("listen-port");
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->def_value, "51821");
  EXPECT_EQ(fl->usage, "UDP port to listen on");
  EXPECT_EQ(fl->kind, FlagSet::Kind::kUint);
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);

  EXPECT_FALSE(f.fs.Set("n", "5"));
  EXPECT_EQ(f.n, 5);
  EXPECT_TRUE(f.fs.IsSet("n"));
  EXPECT_EQ(f.fs.Set("nope", "1").message(), "no such flag -nope");
  // Set passes on the parser's bare error; the longer "invalid value" wording belongs to Parse and
  // SetDefault.
  EXPECT_EQ(f.fs.Set("n", "x").message(), "parse error");
}

TEST(FlagSet, DefaultFromEnvironment) {
  NodeFlags f;
  ASSERT_FALSE(f.fs.SetDefault("interface", "wg7"));
  ASSERT_FALSE(f.fs.SetDefault("dns", "false"));
  // Given as 90 seconds but expected below as "1m30s", because the default text is made again from
  // the parsed value.
  ASSERT_FALSE(f.fs.SetDefault("sync-interval", "90s"));
  EXPECT_EQ(f.iface, "wg7");
  EXPECT_FALSE(f.dns);
  EXPECT_EQ(f.sync, Duration::Seconds(90));
  // A replaced default changes the value without marking the flag as given.
  EXPECT_FALSE(f.fs.IsSet("interface"));
  std::string text = f.fs.DefaultsText();
  EXPECT_THAT(text, ::testing::HasSubstr("\tinterface name (default \"wg7\")\n"));
  // The new default "false" is the zero value of a bool, so the earlier "(default true)" suffix
  // must vanish.
  EXPECT_THAT(text, ::testing::HasSubstr("  -dns\n    \tserve overlay DNS\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("(default 1m30s)"));

  EXPECT_EQ(f.fs.SetDefault("listen-port", "abc").message(), R"(invalid value "abc" for flag -listen-port: parse error)");
  EXPECT_EQ(f.fs.SetDefault("dns", "maybe").message(), R"(invalid boolean value "maybe" for -dns: parse error)");
  EXPECT_EQ(f.fs.SetDefault("nope", "1").message(), "no such flag -nope");
  // The refused "abc" above must leave the original default in the variable.
  EXPECT_EQ(f.port, 51821u);

  // The command line still wins over the default.
  ASSERT_FALSE(f.fs.Parse({"-interface=cli0"}));
  EXPECT_EQ(f.iface, "cli0");
}

TEST(FlagSet, OwnedStorage) {
  FlagSet fs("t");
  // These pointers are taken before further flags are defined and before Parse, then read
  // afterwards, so the test also covers their stability.
  const std::string* s = fs.String("s", "d", "");
  const bool* b = fs.Bool("b", false, "");
  const int64_t* i = fs.Int("i", 3, "");
  const uint64_t* u = fs.Uint("u", 4, "");
  const Duration* d = fs.DurationFlag("d", Duration::Milliseconds(500), "");
  // Mixes the accepted forms: -b takes nothing from the list, -s and -u take the next argument, -i
  // and -d use "=", and "tail" ends the flags.
  ASSERT_FALSE(fs.Parse({"-s", "x", "-b", "-i=-1", "-u", "9", "-d=2s", "tail"}));
  EXPECT_EQ(*s, "x");
  EXPECT_TRUE(*b);
  EXPECT_EQ(*i, -1);
  EXPECT_EQ(*u, 9u);
  EXPECT_EQ(*d, Duration::Seconds(2));
  EXPECT_THAT(fs.Args(), ElementsAre("tail"));
  EXPECT_THAT(FlagSet("x").Args(), IsEmpty());
}

TEST(ParseGoBool, AcceptedSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseGoBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseGoBool(f)) << f;
  // Mixed case, a leading space and other numbers are refused, since the spellings are matched
  // exactly.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_FALSE(ParseGoBool(bad).ok()) << bad;
}

}  // namespace
}  // namespace cwent::base

namespace cwent::base {
namespace {

TEST(FlagSetDeathTest, DefinitionMistakesStopTheProgram) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null second name defines just one flag, for mistakes that a single name can show.
  auto define = [](const char* first, const char* second) {
    FlagSet fs("prog");
    fs.String(first, "", "");
    if (second != nullptr) fs.Bool(second, false, "");
  };
  // The two flags differ in kind, so the clash is on the name alone. EXPECT_DEATH matches the
  // pattern against the child's standard error, which is where Define writes.
  EXPECT_DEATH(define("x", "x"), "prog flag redefined: x");
  EXPECT_DEATH(define("-x", nullptr), "flag \"-x\" begins with -");
  EXPECT_DEATH(define("a=b", nullptr), "flag \"a=b\" contains =");
}

// A ranged integer flag refuses what its caller could not narrow, with the
// message Go gives for a value outside its type, and keeps the old value.
TEST(FlagSet, RangedIntRefusesValuesOutsideItsRange) {
  // The rows fail at different stages with one message: 65536 parses and then misses the range,
  // while 99999999999999999999 already overflows the 64-bit parser. 4294967297 is 2^32 + 1, which
  // would turn into 1 if it were cut to 32 bits first.
  const struct {
    const char* value;
    const char* error;  // empty: taken as `taken`
    int64_t taken = 0;
  } cases[] = {
      {"0", "", 0},
      {"65535", "", 65535},
      {"0xffff", "", 65535},
      {"65536", R"(invalid value "65536" for flag -port: value out of range)"},
      {"-1", R"(invalid value "-1" for flag -port: value out of range)"},
      {"4294967297", R"(invalid value "4294967297" for flag -port: value out of range)"},
      {"99999999999999999999", R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {"x", R"(invalid value "x" for flag -port: parse error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FlagSet fs("t");
    std::string out;
    fs.SetOutput([&](std::string_view s) { out += s; });
    int64_t port = 0;
    // The default 7 differs from every accepted value in the table and from the variable's initial
    // 0, so finding 7 after a failure shows that the refused value was not stored.
    fs.IntVar(&port, "port", 7, "a port", 0, 65535);
    Error err = fs.Parse({std::string("--port=") + c.value});
    if (*c.error == 0) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(port, c.taken);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(port, 7);
    // Only the beginning is compared, as the flag listing that follows is covered by other tests.
    EXPECT_THAT(out, ::testing::StartsWith(std::string(c.error) + "\nUsage of t:\n"));
  }
}

}  // namespace
}  // namespace cwent::base
