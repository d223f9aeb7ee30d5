/*
 * Runs set-request text through ParseSetRequest and checks both outcomes: the exact message and
 * errno of a refusal, and the fields of an accepted request. Endpoint text goes to a real bind's
 * parser, passed in as a callback, so the expected messages join the request parser's wording to
 * the reason the bind gives. Nothing is applied to a device.
 */
#include "wireguard/uapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wgdev.h"
#include "wireguard/device.h"

namespace cwent::wireguard {
namespace {

// Cases about a peer's own keys start with this line, so that they apply to a peer; listen_port
// belongs to the device and goes without it.
const std::string kPeer = "public_key=" + std::string(64, 'a') + "\n";

// Whole messages are compared, so a value quoted by both parsers would fail. For
// "allowed_ip=-::/0" the quoted value is "::/0": the removal sign is not part of it.
TEST(ParseSetRequestTest, RefusalsNameTheValueOnce) {
  struct Case {
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {kPeer + "endpoint=1.2.3.4\n", "invalid endpoint \"1.2.3.4\": missing port"},
      {kPeer + "endpoint=1.2.3.4:99999\n", "invalid endpoint \"1.2.3.4:99999\": bad port"},
      {kPeer + "endpoint=host.example:1\n", "invalid endpoint \"host.example:1\": not an IPv4 address"},
      {kPeer + "endpoint=[::1]:51820\n", "invalid endpoint \"[::1]:51820\": IPv6 endpoints are not supported"},
      {kPeer + "allowed_ip=fd00::/64\n", "invalid allowed_ip \"fd00::/64\": IPv6 allowed IPs are not supported"},
      {kPeer + "allowed_ip=-::/0\n", "invalid allowed_ip \"::/0\": IPv6 allowed IPs are not supported"},
      {kPeer + "allowed_ip=10.0.0.0/33\n", "invalid allowed_ip \"10.0.0.0/33\""},
      {"listen_port=65536\n", "invalid listen_port \"65536\""},
      {kPeer + "colour=blue\n", "invalid peer key \"colour\""},
  };
  auto bind = platform::NewStdBind();
  auto parse = [&](std::string_view text) { return bind->ParseEndpoint(text); };
  for (const Case& tc : cases) {
    auto req = ParseSetRequest(tc.config, parse);
    // Stops the test here if the text was accepted, since error() is read next.
    ASSERT_FALSE(req.ok()) << tc.config;
    EXPECT_EQ(req.error().message(), tc.want);
    EXPECT_EQ(IpcErrno(req.error()), kErrnoInvalid) << tc.config;
  }
}

TEST(ParseSetRequestTest, IPv4EndpointAndPrefixesAreTaken) {
  auto bind = platform::NewStdBind();
  auto req = ParseSetRequest(kPeer + "endpoint=10.1.2.3:51820\nallowed_ip=10.9.0.7/16\nallowed_ip=-10.8.0.0/24\n",
                             [&](std::string_view text) { return bind->ParseEndpoint(text); });
  ASSERT_TRUE(req.ok()) << req.error().message();
  ASSERT_EQ(req->peers.size(), 1u);
  const PeerChange& p = req->peers[0];
  EXPECT_EQ(p.endpoint->DstToString(), "10.1.2.3:51820");
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0].prefix.String(), "10.9.0.0/16");
  EXPECT_FALSE(p.allowed_ips[0].remove);
  EXPECT_EQ(p.allowed_ips[1].prefix.String(), "10.8.0.0/24");
  EXPECT_TRUE(p.allowed_ips[1].remove);
}

}  // namespace
}  // namespace cwent::wireguard
