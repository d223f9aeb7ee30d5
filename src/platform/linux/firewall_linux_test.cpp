#include "platform/linux/firewall_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cwent::platform::linux_internal {
namespace {

using ::testing::HasSubstr;

TEST(NftScriptTest, LineForms) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"advfirewall firewall delete rule name=Corwent-cwent0-UDP-51821-in",
       "add table inet cwent\nadd chain inet cwent Corwent-cwent0-UDP-51821-in\n"
       "flush chain inet cwent Corwent-cwent0-UDP-51821-in\ndelete chain inet cwent Corwent-cwent0-UDP-51821-in\n"},
      {"advfirewall firewall add rule name=Corwent-wg1-UDP-51999-in dir=in action=allow "
       "program=\"/opt/cwent dir/cwent-node\" protocol=UDP localport=51999 profile=any",
       "add table inet cwent\nadd chain inet cwent Corwent-wg1-UDP-51999-in { type filter hook input priority "
       "filter; policy accept; }\nflush chain inet cwent Corwent-wg1-UDP-51999-in\n"
       "add rule inet cwent Corwent-wg1-UDP-51999-in udp dport 51999 accept\n"},
      // Addresses are sorted and repeated ones dropped, as nft wants a set.
      {"advfirewall firewall add rule name=E dir=in action=allow protocol=icmpv4:8,any "
       "localip=10.2.0.7,10.1.0.5,10.2.0.7 profile=any",
       "add table inet cwent\nadd chain inet cwent E { type filter hook input priority filter; policy accept; }\n"
       "flush chain inet cwent E\nadd rule inet cwent E ip daddr { 10.1.0.5, 10.2.0.7 } icmp type echo-request "
       "accept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = NftScript(c.line);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, c.want);
  }
}

TEST(NftScriptTest, RefusedLines) {
  const char* lines[] = {
      "",
      "advfirewall firewall show rule name=x",
      "advfirewall firewall delete rule name=",
      "advfirewall firewall delete rule name=a;flush",
      "advfirewall firewall delete rule name=\"a b\"",
      "advfirewall firewall delete rule name=wg=1",
      "advfirewall firewall delete rule name=x extra=1",
      "advfirewall firewall delete rule name=x name=y",
      "advfirewall firewall add rule name=x dir=out action=allow protocol=UDP localport=1 profile=any",
      "advfirewall firewall add rule name=x dir=in action=block protocol=UDP localport=1 profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=UDP localport=0 profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=UDP localport=65536 profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=UDP localport=1;x profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=TCP localport=1 profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=icmpv4:8,any localip= profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=icmpv4:8,any localip=10.0.0.1,} profile=any",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=UDP localport=1 profile=private",
      "advfirewall firewall add rule name=x dir=in action=allow program=\"unclosed protocol=UDP localport=1",
      "advfirewall firewall add rule name=x dir=in action=allow protocol=UDP localport=1 profile=any\nflush ruleset",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(NftScript(line).ok());
  }
}

}  // namespace
}  // namespace cwent::platform::linux_internal
