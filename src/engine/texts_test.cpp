/*
 * Pins down the texts of the engine's key, endpoint and peer functions, mostly by comparing whole
 * strings, error and log messages included. Rewording a message or reordering the lines of a
 * device text therefore breaks these tests. Look-ups go to fakeLookup, so no real resolver is
 * needed. The key file tests work on real files in a temporary directory that KeyFileTest clears
 * before and after each one.
 */
#include "engine/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/system.h"

namespace cwent::engine {
namespace {

// Knows one name and fails all others. The expectation on timeout runs only for inputs that reach
// the look-up, and holds name resolution to two seconds.
base::Result<std::vector<base::IPv4Addr>> fakeLookup(const std::string& host, base::Duration timeout) {
  EXPECT_EQ(timeout, base::Duration::Seconds(2));
  if (host == "peer.test") return std::vector<base::IPv4Addr>{base::IPv4Addr::FromOctets(198, 51, 100, 7)};
  return base::Errorf("lookup %s: no such host", host);
}

TEST(ResolveEndpointTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // null: an error
    // Compared in full with the message when want is null, so the quoted input and the wrapped
    // cause are both checked.
    const char* err = "";
  };
  const Case cases[] = {
      {"", ""},
      {"  \t", ""},
      {" 192.0.2.1:51820 ", "192.0.2.1:51820"},
      // Unmapped as the device prints it, so an unchanged endpoint never
      // counts as a new one.
      {"[::ffff:192.0.2.1]:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"relay:node_A-1", "relay:node_A-1"},
      {" relay:n1 ", "relay:n1"},
      {"relay:", nullptr, "relay endpoint \"relay:\": not a node ID"},
      {"relay:a/b", nullptr, "relay endpoint \"relay:a/b\": not a node ID"},
      {"peer.test:4000", "198.51.100.7:4000"},
      {"bad.invalid:51820", nullptr, "resolve endpoint \"bad.invalid:51820\": lookup bad.invalid: no such host"},
      {"192.0.2.1", nullptr, "resolve endpoint \"192.0.2.1\": address 192.0.2.1: missing port in address"},
      {"192.0.2.1:70000", nullptr, "resolve endpoint \"192.0.2.1:70000\": address 192.0.2.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto got = resolveEndpoint(c.in, fakeLookup);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The limit counts the ID alone, without the relay: prefix: 64 characters pass, 65 do not.
  EXPECT_EQ(resolveEndpoint(std::string("relay:") + std::string(64, 'x'), fakeLookup).ok(), true);
  EXPECT_EQ(resolveEndpoint(std::string("relay:") + std::string(65, 'x'), fakeLookup).ok(), false);
}

TEST(KeysTest, DecodeAndHex) {
  std::string k = base::EncodeStd(std::string(32, '\x01'));
  // The blank and the newline check that decodeKey trims its input; the key file's text ends in a
  // newline as well.
  auto hex = keyHex(" " + k + "\n");
  ASSERT_TRUE(hex.ok());
  std::string want;
  for (int i = 0; i < 32; ++i) want += "01";
  EXPECT_EQ(*hex, want);
  EXPECT_EQ(keyHex(base::EncodeStd(std::string(31, 'a'))).error().message(), "invalid WireGuard key length 31");
  // rfind with position 0 is a prefix test; the rest of the message comes from the base64 decoder
  // and is left open.
  EXPECT_EQ(keyHex("not base64!").error().message().rfind("invalid WireGuard key: illegal base64 data", 0), 0u);
}

TEST(KeysTest, GeneratedKeysAreClampedAndPair) {
  // Keys are random, so several are drawn: the two checks cover five bits, and an unclamped key
  // would pass them by chance once in 32 times.
  for (int i = 0; i < 8; ++i) {
    auto raw = decodeKey(generatePrivateKey());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ((*raw)[0] & 7, 0);
    EXPECT_EQ((*raw)[31] & 0xc0, 0x40);
  }
  // RFC 7748 section 6.1, Alice.
  auto alice = base::DecodeStd(std::string("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="));
  ASSERT_TRUE(alice.ok());
  auto pub = PublicKey(base::EncodeStd(*alice));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

class KeyFileTest : public ::testing::Test {
 protected:
  // dir_ is only named here, not created: one test needs LoadOrCreateKey to make it, the other
  // makes it itself. Clearing it first removes what an aborted run left.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("engine-key-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(KeyFileTest, CreatedOnceThenReused) {
  std::string state = (dir_ / "state").string();
  auto a = LoadOrCreateKey(state);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto path = dir_ / "state" / "wireguard.key";
  // Expects 0700 on the directory and, below, 0600 on the file. The mask with perms::all leaves
  // out bits such as setgid, which a parent directory may pass on.
  EXPECT_EQ(std::filesystem::status(dir_ / "state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto text = base::ReadFileNoFollow(path.string());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, a->private_key + "\n");
  EXPECT_EQ(*PublicKey(a->private_key), a->public_key);

  auto b = LoadOrCreateKey(state);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->private_key, a->private_key);
  EXPECT_EQ(b->public_key, a->public_key);
}

TEST_F(KeyFileTest, BadContentNamesTheFile) {
  std::filesystem::create_directories(dir_);
  auto path = dir_ / "wireguard.key";
  // base::Error is true when set, so ASSERT_FALSE means the write succeeded. The text is valid
  // base64 of only 5 bytes, so it gets past the decoder and fails on length.
  ASSERT_FALSE(base::WriteFileAtomic(path.string(), "c2hvcnQ=\n", 0600));
  auto r = LoadOrCreateKey(dir_.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), path.string() + ": invalid WireGuard key length 5");
}

TEST(ParsePeersTest, ReadsTheGetText) {
  // The first two lines come before any public_key and must not create a peer. The last line holds
  // further equals signs, of which only the first splits key from value.
  std::string text =
      "private_key=ignored\n"
      "endpoint=before.any.peer:1\n"
      "public_key=aa\n"
      "endpoint=192.0.2.1:51820\n"
      "allowed_ip=10.0.0.2/32\n"
      "allowed_ip=10.1.0.0/24\n"
      "last_handshake_time_sec=2\n"
      "last_handshake_time_nsec=5\n"
      "no equals sign\n"
      "tx_bytes=10\n"
      "public_key=bb\n"
      "last_handshake_time_sec=x\n"
      "last_handshake_time_nsec=7\n"
      "endpoint=relay:n1\n"
      "public_key=aa\n"
      "allowed_ip=10.0.0.9/32=with=equals\n";
  auto got = parsePeers(text);
  ASSERT_EQ(got.size(), 2u);
  // A repeated key starts afresh.
  EXPECT_EQ(got["aa"].Endpoint, "");
  EXPECT_EQ(got["aa"].AllowedIPs, std::vector<std::string>{"10.0.0.9/32=with=equals"});
  // The first aa block had reached 2000000005; the second has no handshake lines, so 0 shows the
  // reset.
  EXPECT_EQ(got["aa"].LastHandshake, 0);
  EXPECT_EQ(got["bb"].Endpoint, "relay:n1");
  // The unreadable seconds value x counts as 0, and the 7 nanoseconds are still added.
  EXPECT_EQ(got["bb"].LastHandshake, 7);

  auto once = parsePeers("public_key=cc\nlast_handshake_time_sec=2\nlast_handshake_time_nsec=5\n");
  EXPECT_EQ(once["cc"].LastHandshake, 2000000005);

  // A line over 64 KiB ends the reading.
  std::string big = "public_key=dd\nallowed_ip=" + std::string(70000, '1') + "\npublic_key=ee\n";
  // The allowed_ip line is 70011 bytes long, over the limit of 65536. dd was entered before it and
  // stays; ee comes after it and is never read.
  auto cut = parsePeers(big);
  EXPECT_EQ(cut.count("dd"), 1u);
  EXPECT_EQ(cut.count("ee"), 0u);
}

TEST(SetTextsTest, PeerAndStaleTexts) {
  EXPECT_EQ(keyConfig("ab", 51821), "private_key=ab\nlisten_port=51821\n");
  EXPECT_EQ(peerConfig("ab", "10.0.0.2", "", false, {}), "public_key=ab\nallowed_ip=10.0.0.2/32\n");
  EXPECT_EQ(peerConfig("ab", "10.0.0.2", "192.0.2.1:5", true, {"10.0.0.9", "10.1.0.0/24"}),
            "public_key=ab\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.9/32\nallowed_ip=10.1.0.0/24\n"
            "endpoint=192.0.2.1:5\npersistent_keepalive_interval=20\n");
  EXPECT_EQ(removePeerConfig("ab"), "public_key=ab\nremove=true\n");

  struct Case {
    std::vector<std::string> current, wanted;
    std::string want;
  };
  const Case cases[] = {
      // The /32 of the overlay address always stays; IPv6 is left alone.
      {{"10.0.0.2/32", "10.1.0.0/24", "fd00::/64"}, {}, "public_key=ab\nallowed_ip=-10.1.0.0/24\n"},
      {{"10.0.0.2/32", "10.1.0.0/24"}, {"10.1.0.7/24"}, ""},
      {{"10.0.0.2/32", "10.0.0.9/32", "10.2.0.0/16"}, {"10.0.0.9"},
       "public_key=ab\nallowed_ip=-10.2.0.0/16\n"},
      {{}, {"10.1.0.0/24"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(staleAllowedIPsConfig("ab", "10.0.0.2", c.current, c.wanted), c.want);
  // Without a valid own address the /32 to keep is unknown, so nothing is removed at all.
  EXPECT_EQ(staleAllowedIPsConfig("ab", "not-an-address", {"10.1.0.0/24"}, {}), "");
}

TEST(CleanPeerTest, KeepsOnlyIPv4) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& s) { lines.push_back(s); };
  // Mixes IPv4 and IPv6 parts, and one route with host bits set, to show that unfit parts are
  // dropped one by one while the peer stays.
  dataplane::PeerConfig in{"KEY", "10.0.0.2", "ep", "id", {"10.0.0.3", "fd00::3"},
                           {{"10.1.2.3/24", "n1"}, {"fd00::/64", "n1"}, {"10.9.0.0/16", "n2"}}};
  dataplane::PeerConfig out;
  ASSERT_TRUE(cleanPeer(in, out, log));
  EXPECT_EQ(out.Address, "10.0.0.2");
  EXPECT_EQ(out.PublicKey, "KEY");
  EXPECT_EQ(out.Endpoint, "ep");
  EXPECT_EQ(out.PeerID, "id");
  EXPECT_EQ(out.ExtraAddresses, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(out.Routes, (std::vector<dataplane::Route>{{"10.1.2.0/24", "n1"}, {"10.9.0.0/16", "n2"}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"address \"fd00::3\" of peer 10.0.0.2 skipped: not an IPv4 address",
                                             "route \"fd00::/64\" of peer 10.0.0.2 skipped: not an IPv4 prefix"}));
  lines.clear();
  EXPECT_FALSE(cleanPeer({"KEY", "fd00::2", "", "", {}, {}}, out, log));
  // An IPv4-mapped address is refused here, although resolveEndpoint turns one into plain IPv4 for
  // endpoints.
  EXPECT_FALSE(cleanPeer({"KEY", "::ffff:10.0.0.2", "", "", {}, {}}, out, log));
  EXPECT_EQ(lines, (std::vector<std::string>{"peer \"fd00::2\" skipped: its address is not an IPv4 address",
                                             "peer \"::ffff:10.0.0.2\" skipped: its address is not an IPv4 address"}));
}

}  // namespace
}  // namespace cwent::engine
