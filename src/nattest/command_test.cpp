/*
 * Runs the sub-command in-process through RunNatTest, with writers that collect both output
 * streams, and compares exit codes and text. The usage cases end before a socket is opened; the
 * other two use loopback sockets of their own, so no outside server is needed. serverList is
 * tested directly.
 */
#include "nattest/command.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/udp.h"

namespace cwent::nattest {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The writers append, because one run may call them several times; the lambdas refer to o, which
// outlives the call.
Outcome RunCmd(std::vector<std::string> args) {
  Outcome o;
  o.code = RunNatTest(args, [&](std::string_view s) { o.out += s; }, [&](std::string_view s) { o.err += s; });
  return o;
}

const char* kUsage =
    "usage: cwent nat-test [--port N] [--json] [--server host:port ...] [--timeout 1.5s] [--retries 2]\n";

TEST(ServerListTest, SplitsTrimsAndAppends) {
  serverList l;
  EXPECT_TRUE(l.Set("stun.one.example:19302").ok());
  // Covers blanks around a name, a part that is only a blank, and a trailing comma; both empty
  // parts vanish.
  EXPECT_TRUE(l.Set(" two.example , , three.example:3479,").ok());
  EXPECT_EQ(l.entries(), (std::vector<std::string>{"stun.one.example:19302", "two.example", "three.example:3479"}));
  EXPECT_EQ(l.String(), "stun.one.example:19302,two.example,three.example:3479");
  EXPECT_EQ(serverList().String(), "");
}

TEST(RunNatTestTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_line;
  };
  // usage_line is true where the flags parse but the later range check refuses them, which prints
  // kUsage alone. It is false where the parser itself ends the run and prints its longer flag
  // list.
  const Case cases[] = {
      {{"--port", "70000"}, 2, true},
      {{"--port=-1"}, 2, true},
      {{"--timeout", "0"}, 2, true},
      {{"--timeout=-1s"}, 2, true},
      {{"--retries", "-1"}, 2, true},
      {{"--server", "127.0.0.1:9", "extra"}, 2, true},
      {{"--bogus"}, 2, false},
      {{"--timeout", "soon"}, 2, false},
      // Refused by the parser before the time-out is looked at.
      {{"--retries", "4294967297", "--timeout", "0"}, 2, false},
      {{"--help"}, 0, false},
      {{"-h"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunCmd(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    if (c.usage_line) {
      EXPECT_EQ(o.err, kUsage);
    } else {
      EXPECT_NE(o.err.find("Usage of nat-test:"), std::string::npos) << o.err;
    }
  }
  // Position 0 means the parser's message comes before its usage text.
  EXPECT_EQ(RunCmd({"--retries", "4294967297", "--timeout", "0"}).err.find(
                "invalid value \"4294967297\" for flag -retries: value out of range\n"),
            0u);
}

TEST(RunNatTestTest, PortInUseGivesTheBindErrorAndTheHint) {
  // holder stays open to the end of the test, so the second bind to its port must fail.
  auto holder = platform::OpenUdp4(0);
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  uint16_t port = (*holder)->LocalPort();
  // Nothing is sent to this server, since the bind fails before any query.
  Outcome o = RunCmd({"--port", std::to_string(port), "--server", "127.0.0.1:9"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, base::Sprintf("error: bind the test socket: listen udp4 0.0.0.0:%d: bind: address already in use\n"
                                 "if udp/%d is in use (cwent-node holds it while it runs), stop the node for the "
                                 "test or pick another --port\n",
                                 port, port));
}

// A silent server on loopback: a complete report, exit code 1.
TEST(RunNatTestTest, NoAnswerIsAReportAndExitCodeOne) {
  // The socket stays open but nothing reads or answers, so requests run into the time-out.
  auto silent = platform::OpenUdp4(0);
  ASSERT_TRUE(silent.ok());
  std::string server = base::Sprintf("127.0.0.1:%d", (*silent)->LocalPort());
  Outcome o = RunCmd({"--json", "--server", server, "--timeout", "30ms", "--retries", "1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  // One retry means two attempts, about 60 ms of waiting in all.
  EXPECT_NE(o.out.find("\"error\": \"no answer (2 attempts x 30ms)\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"class\": \"unknown\""), std::string::npos);
  EXPECT_NE(o.out.find("\"retries\": 1,"), std::string::npos);
  EXPECT_EQ(o.out.back(), '\n');
  // MarshalReport ends at the brace and RunNatTest adds the single line feed.
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "}\n");
}

}  // namespace
}  // namespace cwent::nattest
