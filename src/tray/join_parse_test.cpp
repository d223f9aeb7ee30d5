/*
 * Runs pasted text through the join parser and compares the outcome with the arguments or the
 * message the user would get. The big table covers ParseJoin end to end: a row holds either the
 * expected arguments or the exact error text, and the loop below it picks its checks by which one
 * is set. The smaller tests go one level down, to argument building, word splitting, program words
 * and the two finders, so a failure there points at one piece. The rows lean on one good control
 * address and one good key, which helpers put into both the input and the expected result.
 */
#include "tray/join_parse.h"

#include <gtest/gtest.h>

#include <optional>

namespace cwent::tray {
namespace {

// Uses https with a plain host, so it passes the address check and a row can fail for another
// reason. Input and expected value both come from this constant.
constexpr const char* kControl = "https://c.example.com";
// 14 characters, well above the shortest key the table accepts (8), so dropping or adding one
// character does not by itself make it invalid.
constexpr const char* kKey = "cwj_abcdefgh12";

// Expected arguments for a row. The defaults are the shared good values, so a row spells out just
// the fields in which it differs; an empty enrolment token or name stands for "not given".
JoinArgs Want(std::string network, std::string control = kControl, std::string token = kKey, std::string enroll = "",
              std::string name = "") {
  return JoinArgs{std::move(network), std::move(control), std::move(token), std::move(enroll), std::move(name)};
}

// A command that is complete except for the key, with rest added after one blank. Cmd("")
// therefore tests a missing key, and Cmd("--token ") + kKey needs the blank inside the argument
// because the key is appended to the finished string.
std::string Cmd(const std::string& rest) { return std::string("cwent join home --control ") + kControl + " " + rest; }

// One row of the table: the pasted text and one of two outcomes.
struct Case {
  const char* name;
  std::string text;
  // Whether this is set decides which branch of the loop runs, so a row cannot expect arguments
  // and an error at once.
  std::optional<JoinArgs> args;  // none: the error below
  std::string error;
};

// A row that must parse. The empty error is a filler that the loop does not compare.
Case Ok(const char* name, std::string text, JoinArgs args) { return {name, std::move(text), std::move(args), ""}; }
// A row that must fail with exactly this message; nullopt sends it to the error branch.
Case Err(const char* name, std::string text, std::string error) {
  return {name, std::move(text), std::nullopt, std::move(error)};
}

TEST(ParseJoin, Table) {
  // The control address stands unescaped in the query, so the rows built on this link also show
  // that ":" and "/" are accepted there as they are. The row with %3A and %2F covers the escaped
  // form.
  const std::string link = std::string("corwent://join?network=home&control=") + kControl + "&token=" + kKey;
  // The two sides of the network ID's upper limit: 64 characters pass, 65 fail.
  const std::string s64(64, 'n'), s65(65, 'n');
  // The "cwj_" prefix counts towards the key's length: 4 + 508 = 512 is the longest accepted key,
  // and one more "k" is refused. t513 is built from t512, so the order within the declaration
  // matters.
  const std::string t512 = "cwj_" + std::string(508, 'k'), t513 = t512 + "k";
  // The device name stops one short of the network ID: 63 characters pass, 64 fail.
  const std::string n63(63, 'd'), n64(64, 'd');
  // A missing address and a malformed one share this text. A path, query, fragment, user
  // information, bad port or foreign scheme all end here.
  const std::string not_url = "the control address (--control) is missing or not an http(s) URL";
  const std::string https_only =
      "the control address (--control) must use https: plain http is only for a local or private IP address";
  // Also the result when a link's key holds a raw "+": it decodes to a blank, which a key may not
  // contain, while %2B decodes to a real plus and passes.
  const std::string bad_key = "the join key (--token) is missing or not valid";
  const std::string no_command = "it has no \"cwent join\" command";
  // Expected when the text is nothing but a key, blanks and line breaks around it aside. "please
  // join " plus a key gets no_command instead.
  const std::string only_key =
      "that is only the join key: copy the whole command shown with it (\"cwent join <network> --control <url> "
      "--token cwj_...\")";

  // Two pairs of rows are easy to misread. A full stop after a link is dropped when the shared key
  // precedes it, but kept in "token=cwj_abc.": without it the key would have 7 characters, one too
  // few. And a flag takes the next word even if it looks like a flag: in "--token --name pc1" the
  // key becomes "--name", and pc1 is then a second network, hence unexpected "pc1".
  const Case cases[] = {
      // Links.
      Ok("link in running text before a full stop", "Open " + link + ".", Want("home")),
      Ok("link in parentheses", "(join with " + link + ")", Want("home")),
      Ok("link with escapes", "corwent://join?network=home&control=https%3A%2F%2Fc.example.com&token=cwj_ab%2Bcdefgh",
         Want("home", kControl, "cwj_ab+cdefgh")),
      Ok("value that really ends in a full stop",
         "corwent://join?network=home&control=" + std::string(kControl) + "&token=cwj_abc.",
         Want("home", kControl, "cwj_abc.")),
      Ok("capital scheme and host with one slash",
         std::string("CORWENT://JOIN/?network=home&control=") + kControl + "&token=" + kKey, Want("home")),
      Ok("link with a device name", link + "&name=pc-1", Want("home", kControl, kKey, "", "pc-1")),
      Ok("link inside quotes and angle brackets", "<a href=\"" + link + "\">join</a>", Want("home")),
      Err("network twice in a link", link + "&network=other", "network is given twice in the join link"),
      Err("enrolment token in a link", link + "&enroll-token=cwj_zzzzzzzz",
          "\"enroll-token\" is not part of a join link"),
      Err("keys are lower case", std::string("corwent://join?Network=home&control=") + kControl + "&token=" + kKey,
          "\"Network\" is not part of a join link"),
      Err("an unescaped plus is a blank",
          "corwent://join?network=home&control=" + std::string(kControl) + "&token=cwj_ab+cdefgh", bad_key),
      Err("bad escape", link + "&name=%zz", "the join link is damaged: copy or scan it again"),
      Err("semicolon", link + ";name=x", "the join link is damaged: copy or scan it again"),
      Err("other path", "corwent://join/now?network=home", "it is not a Corwent join link"),
      Err("user information", "corwent://join@join?network=home", "it is not a Corwent join link"),
      Err("fragment", link + "#top", "it is not a Corwent join link"),
      Err("other host", "corwent://joinx?network=home", "it is not a Corwent join link"),
      Err("a network from a link cannot pose as a flag",
          std::string("corwent://join?network=--insecure-http&control=") + kControl + "&token=" + kKey,
          "the network ID is missing or not valid"),
      Err("link checks its values", "corwent://join?network=home&control=http://c.example.com&token=cwj_abcdefgh12",
          https_only),
      Err("the first link's error is shown", link + "&network=a " + link + "&token=x",
          "network is given twice in the join link"),
      Ok("a failing link, then a good command", "corwent://join?network=home\n" + Cmd("--token ") + kKey, Want("home")),
      Err("a failing link and a failing command: the link's error", link + "&network=b\n" + Cmd(""),
          "network is given twice in the join link"),
      Ok("a later good link wins over an earlier bad one", "corwent://join?x=1 " + link, Want("home")),

      // Commands.
      Ok("plain command", Cmd("--token ") + kKey, Want("home")),
      Ok("command with every flag", Cmd("--token ") + kKey + " --enroll-token cwj_zzzzzzzz --name pc1",
         Want("home", kControl, kKey, "cwj_zzzzzzzz", "pc1")),
      Ok("flags with equals and any number of dashes",
         std::string("cwent join --control=") + kControl + " ---token=" + kKey + " home -name=pc1",
         Want("home", kControl, kKey, "", "pc1")),
      Ok("several lines with a shell prompt",
         std::string("Run this:\nPS C:\\Users\\me> cwent join home --control ") + kControl + " --token " + kKey +
             "\r\nthen wait",
         Want("home")),
      Ok("an earlier join word on the line: the command finder's candidate",
         std::string("join us! cwent join home --control ") + kControl + " --token " + kKey, Want("home")),
      Ok("quoted full path before join",
         std::string("\"C:\\Program Files\\Corwent\\cwent.exe\" join home --control ") + kControl + " --token " + kKey,
         Want("home")),
      Ok("program word in capitals", std::string("CWENT.EXE join home --control ") + kControl + " --token " + kKey,
         Want("home")),
      Ok("command beginning with join", std::string("join home --control ") + kControl + " --token " + kKey,
         Want("home")),
      Ok("em dash and en dash from a word processor",
         std::string("cwent join home \u2014control ") + kControl + " \u2013token " + kKey, Want("home")),
      Ok("no-break spaces", std::string("cwent\u00a0join\u202fhome --control ") + kControl + " --token " + kKey,
         Want("home")),
      Ok("quoted values", std::string("cwent join 'home' --control \"") + kControl + "\" --token '" + kKey + "'",
         Want("home")),
      Err("unclosed quote", "cwent join \"home --control x", "a quote is not closed"),
      Err("only the join key", std::string("  ") + kKey + "\n", only_key),
      Err("neither join word nor key", "hello world", no_command),
      Err("a join word not after the program", std::string("please join ") + kKey, no_command),
      Err("empty text", "", no_command),
      Err("--name at the end", Cmd("--token ") + kKey + " --name", "--name has no value"),
      Err("--pause at the end", Cmd("--token ") + kKey + " --pause", "--pause has no value"),
      Err("--state-dir", Cmd("--token ") + kKey + " --state-dir C:\\x", "--state-dir is not part of a join command"),
      Err("--wait", Cmd("--token ") + kKey + " --wait 5m", "--wait is not part of a join command"),
      Err("--insecure-http", Cmd("--token ") + kKey + " --insecure-http=true",
          "--insecure-http is not part of a join command"),
      Err("flag twice", Cmd("--token ") + kKey + " --token " + kKey, "--token is given twice"),
      Err("second network", Cmd("--token ") + kKey + " other", "unexpected \"other\""),
      Err("a flag's value is the next word, whatever it is", Cmd("--token --name pc1"), "unexpected \"pc1\""),

      // Values.
      Ok("network of 64 characters", "cwent join " + s64 + " --control " + kControl + " --token " + kKey, Want(s64)),
      Err("network of 65 characters", "cwent join " + s65 + " --control " + kControl + " --token " + kKey,
          "the network ID is missing or not valid"),
      Err("no network", std::string("cwent join --control ") + kControl + " --token " + kKey,
          "the network ID is missing or not valid"),
      Err("network with a dot", std::string("cwent join ho.me --control ") + kControl + " --token " + kKey,
          "the network ID is missing or not valid"),
      Ok("token of 8 characters", Cmd("--token cwj_abcd"), Want("home", kControl, "cwj_abcd")),
      Err("token of 7 characters", Cmd("--token cwj_abc"), bad_key),
      Ok("token of 512 characters", Cmd("--token " + t512), Want("home", kControl, t512)),
      Err("token of 513 characters", Cmd("--token " + t513), bad_key),
      Err("no token", Cmd(""), bad_key),
      Err("bad enrolment token", Cmd("--token ") + kKey + " --enroll-token short", "the enrollment token is not valid"),
      Ok("name of 63 characters", Cmd("--token ") + kKey + " --name " + n63, Want("home", kControl, kKey, "", n63)),
      Err("name of 64 characters", Cmd("--token ") + kKey + " --name " + n64,
          "the device name may only use letters, digits, '.', '_' and '-'"),
      Err("name with a blank", Cmd("--token ") + kKey + " --name 'my pc'",
          "the device name may only use letters, digits, '.', '_' and '-'"),
      Ok("plain http to a private address with a port",
         std::string("cwent join home --control http://192.168.1.10:8080 --token ") + kKey,
         Want("home", "http://192.168.1.10:8080")),
      Ok("plain http to loopback with a slash",
         std::string("cwent join home --control HTTP://127.0.0.1/ --token ") + kKey, Want("home", "HTTP://127.0.0.1/")),
      Ok("https to an IPv6 literal", std::string("cwent join home --control https://[fd00::1]:443 --token ") + kKey,
         Want("home", "https://[fd00::1]:443")),
      Err("plain http to a public name", std::string("cwent join home --control http://c.example.com --token ") + kKey,
          https_only),
      Err("plain http to a public address", std::string("cwent join home --control http://8.8.8.8 --token ") + kKey,
          https_only),
      Err("https with a path", std::string("cwent join home --control https://c.example.com/api --token ") + kKey,
          not_url),
      Err("control with a query", std::string("cwent join home --control https://c.example.com?x=1 --token ") + kKey,
          not_url),
      Err("control with a fragment", std::string("cwent join home --control https://c.example.com# --token ") + kKey,
          not_url),
      Err("control with user information",
          std::string("cwent join home --control https://u@c.example.com --token ") + kKey, not_url),
      Err("control with another scheme", std::string("cwent join home --control ftp://c.example.com --token ") + kKey,
          not_url),
      Err("control without a host", std::string("cwent join home --control https:// --token ") + kKey, not_url),
      Err("control with a host outside the pattern",
          std::string("cwent join home --control https://c_x.example.com --token ") + kKey, not_url),
      Err("control with a backslash", std::string("cwent join home --control https://c.example.com\\ --token ") + kKey,
          not_url),
      Err("control with a quote inside",
          std::string("cwent join home --control=\"https://c.exa'mple.com\" --token ") + kKey, not_url),
      Err("control with a port that is not a number",
          std::string("cwent join home --control https://c.example.com:44x --token ") + kKey, not_url),
      Err("control with text after an IPv6 literal",
          std::string("cwent join home --control https://[fd00::1]x --token ") + kKey, not_url),
      Err("no control", std::string("cwent join home --token ") + kKey, not_url),
  };
  for (const Case& c : cases) {
    // Puts the row's name and its input into any failure below, since the checks themselves have
    // the same line for every row.
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    const base::Result<JoinArgs> r = ParseJoin(c.text);
    if (c.args) {
      // Fatal on purpose: r-> below needs a value. It also ends the whole test, so rows after a
      // failing one are not run. The parser's message is added to the failure to show why a good
      // text was refused.
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Compared field by field rather than with the struct's ==, so a failure names the field and
      // prints both strings.
      EXPECT_EQ(r->Network, c.args->Network);
      EXPECT_EQ(r->Control, c.args->Control);
      EXPECT_EQ(r->Token, c.args->Token);
      EXPECT_EQ(r->EnrollToken, c.args->EnrollToken);
      EXPECT_EQ(r->Name, c.args->Name);
    } else {
      // Fatal for the mirrored reason: error() is read next.
      ASSERT_FALSE(r.ok());
      // The whole message is compared, because it is shown to the user and its wording belongs to
      // the contract.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The program's argument list has a fixed order, with the network before the flags. The first
// check shows that empty optional fields add neither a flag nor an empty argument, the second that
// both follow the key when set.
TEST(ParseJoin, ArgsOrder) {
  EXPECT_EQ(Args(Want("home")), (std::vector<std::string>{"join", "home", "--control", kControl, "--token", kKey}));
  EXPECT_EQ(Args(Want("home", kControl, kKey, "cwj_zzzzzzzz", "pc1")),
            (std::vector<std::string>{"join", "home", "--control", kControl, "--token", kKey, "--enroll-token",
                                      "cwj_zzzzzzzz", "--name", "pc1"}));
  // Touches the character classes at once: lower case, capital, digit, "_" and a "-" that is not
  // in front.
  EXPECT_TRUE(ValidNetworkID("a_b-C9"));
  // The lower limit of one character; a request without a network relies on this to be refused.
  EXPECT_FALSE(ValidNetworkID(""));
  EXPECT_FALSE(ValidNetworkID("a b"));
}

// Tests the splitter alone, where the exact words can be seen instead of their effect on a join
// request.
TEST(SplitCommand, Words) {
  // Local to this test; it hides the Case of the ParseJoin table.
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"a \"b c\"d '' \"x'y\"", {"a", "b cd", "", "x'y"}},
      {"a\tb\r\nc", {"a", "b", "c"}},
      {"a\fb", {"a\fb"}},  // only blank, tab and line breaks split
      {"a\u2014b \u2014c \u2013d", {"a\u2014b", "--c", "--d"}},
      {"\u2014first", {"--first"}},  // the blank put in front counts
      {"a\u00a0b\u202fc", {"a", "b", "c"}},
      {" \u00a0\u2014x", {"\u2014x"}},  // a replaced blank is not scanned again
      {"C:\\x\\ y", {"C:\\x\\", "y"}},  // a backslash is an ordinary character
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto r = splitCommand(c.text);
    // Must stop here on failure, as *r is read on the next line.
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.words) << c.text;
  }
  // No escapes: a backslash does not protect a quote.
  for (const char* open : {"x\\\"y", "'a\"", "\"a'b"}) {
    // Each text leaves a quote open in its own way: the backslash in x\"y does not stop the quote
    // from opening, a double quote does not close a single one, and the reverse.
    const auto r = splitCommand(open);
    ASSERT_FALSE(r.ok()) << open;
    EXPECT_EQ(r.error().message(), "a quote is not closed");
  }
}

// A word counts by its last path component, compared without regard to case and with ".exe"
// optional.
TEST(IsCwent, ProgramWords) {
  // Trailing slashes are dropped first, so /usr/bin/cwent/ matches while /// leaves nothing to
  // compare. The component must match whole: xcwent, cwent-node and cwent.exe.bak fail, and so
  // does C:\cwent\tray, whose last part is tray.
  const std::pair<const char*, bool> cases[] = {
      {"cwent", true},
      {"CWENT.EXE", true},
      {"C:\\Program Files\\Corwent\\cwent.exe", true},
      {"/usr/bin/cwent/", true},
      {"./Cwent", true},
      {"cwent-node", false},
      {"", false},
      {"///", false},
      {"xcwent", false},
      {"cwent.exe.bak", false},
      {"C:\\cwent\\tray", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(isCwent(word), want) << word;
}

// The finders only locate candidates; whether one is a valid request is decided afterwards.
TEST(Finders, LinksAndCommands) {
  const std::string text = "a corwent://join?x=1\"b CORWENT://JOIN<c corwent://joinery\tcorwent://jo";
  EXPECT_EQ(FindJoinLinks(text),
            (std::vector<std::string_view>{"corwent://join?x=1", "CORWENT://JOIN", "corwent://joinery"}));

  // The hits are at 0 and 19: "cwent.exe  join x; " is 19 characters long. Several blanks or a tab
  // may separate the words, and a line break may follow join. The others fail for want of a blank
  // before join, or, in the last one, because nothing follows it.
  const std::string cmds = "cwent.exe  join x; CWENT\tjoin\ny; cwent.exejoin z; cwentjoin q; cwent join";
  EXPECT_EQ(FindJoinCommands(cmds), (std::vector<size_t>{0, 19}));
}

}  // namespace
}  // namespace cwent::tray
