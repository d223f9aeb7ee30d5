#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/firewall.h"

namespace cwent::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The function from runner() holds this object's address, so a Recorder must outlive each
// FirewallRunner built on it.
struct Recorder {
  std::vector<base::ProcessOptions> runs;
  base::Result<base::ProcessResult> answer = base::ProcessResult{"", "", 0, 0, false};
  base::ProcessRunner runner() {
    return [this](const base::ProcessOptions& o) {
      runs.push_back(o);
      return answer;
    };
  }
};

TEST(NetshRunnerTest, RawLineToTheSystemNetsh) {
  const std::string line =
      "advfirewall firewall add rule name=Corwent-cwent0-UDP-51821-in dir=in action=allow "
      "program=\"C:\\Program Files\\Corwent\\cwent-node.exe\" protocol=UDP localport=51821 profile=any";
  struct Case {
    std::string name;
    base::Result<base::ProcessResult> answer;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", base::ProcessResult{"Ok.\r\n", "", 0, 0, false}, ""},
      {"exit 1", base::ProcessResult{"No rules match.\r\n", "", 1, 0, false}, "exit status 1"},
      {"cannot start", base::Error::New("exec: \"netsh\": access is denied"), "exec: \"netsh\": access is denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a count of one run means this line alone.
    Recorder rec;
    rec.answer = c.answer;
    FirewallRunner netsh = NetshRunner([] { return base::Result<std::string>("C:\\Windows\\system32"); }, rec.runner());
    base::Error err = netsh(line);
    EXPECT_EQ(err.message(), c.error);
    // Fatal on mismatch, since indexing runs[0] below needs an element.
    ASSERT_EQ(rec.runs.size(), 1u);
    const base::ProcessOptions& o = rec.runs[0];
    EXPECT_THAT(o.argv, ElementsAre("C:\\Windows\\system32\\netsh.exe"));
    EXPECT_EQ(o.raw_arguments, line);  // byte for byte: no quoting, no shell
    EXPECT_EQ(o.command_line, "");
    EXPECT_FALSE(o.stdin_data.has_value());
  }

  Recorder rec;
  FirewallRunner no_dir =
      NetshRunner([] { return base::Result<std::string>(base::Error::New("system directory: not found")); },
                  rec.runner());
  EXPECT_EQ(no_dir(line).message(), "system directory: not found");
  // The lookup error must return before the process runner is called.
  EXPECT_THAT(rec.runs, IsEmpty());
}

}  // namespace
}  // namespace cwent::platform
