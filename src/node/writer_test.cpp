#include "node/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "node/enroll.h"
#include "platform/system.h"

namespace cwent::node {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    path_ = platform::JoinPath(
        ::testing::TempDir(),
        "cwent_writer_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string NodeJson() const { return path_ + "/node.json"; }
  std::string Read() const { return base::ReadFileNoFollow(NodeJson()).value_or("<missing>"); }

 private:
  std::string path_;
};

// ---- Control-address rules ----

TEST(CheckControlURLTest, PlainHTTPOnlyToLocalHosts) {
  const char* local[] = {"localhost",   "LocalHost",   "127.0.0.1",         "[::1]",
                         "0.0.0.0",     "[::]",        "10.1.2.3",          "172.31.0.1",
                         "192.168.1.1", "169.254.1.1", "100.64.0.1",        "100.127.255.254",
                         "[fd12::1]",   "[fe80::1]",   "[::ffff:10.0.0.1]", "[fe80::1%25eth0]"};
  const char* remote[] = {"example.com",   "8.8.8.8",          "100.128.0.1", "172.32.0.1", "100.63.255.255",
                          "[2001:db8::1]", "[::ffff:8.8.8.8]", "224.0.0.1",   "127.1",      "localhost.example"};
  for (const char* host : local) {
    for (const char* port : {"", ":8080"}) {
      std::string url = base::Sprintf("http://%s%s/", host, port);
      EXPECT_FALSE(CheckControlURL(url, false)) << url;
    }
  }
  for (const char* host : remote) {
    std::string url = base::Sprintf("http://%s:80", host);
    EXPECT_EQ(CheckControlURL(url, false), kErrPlainHTTP) << url;
    EXPECT_FALSE(CheckControlURL(url, true)) << url;
    EXPECT_FALSE(CheckControlURL(base::Sprintf("https://%s", host), false)) << host;
  }
  EXPECT_FALSE(CheckControlURL("  HTTPS://Control.Example/api  ", false));
  EXPECT_FALSE(CheckControlURL("hTTp://127.0.0.1:9000", false));
}

TEST(CheckControlURLTest, RefusedAddresses) {
  const char* not_url[] = {"",
                           "   ",
                           "control.example",
                           "control.example:443",
                           "localhost:8080",
                           "ftp://host",
                           "//host/path",
                           "https://",
                           "https:///path",
                           "://host",
                           "http://ho st",
                           "http://host:8x",
                           "http://[::1",
                           "https://host/\x7f"};
  for (const char* text : not_url) {
    EXPECT_EQ(CheckControlURL(text, true).message(),
              base::Sprintf("the control address %q is not an http(s) URL", text))
        << text;
  }
  // Each would end up in every request; user information may hold a
  // password, so the text is not repeated.
  const char* extras[] = {"https://user:secret@host", "https://@host", "https://host/?x=1", "https://host?",
                          "https://host/#top",        "https://host#"};
  for (const char* text : extras) {
    base::Error err = CheckControlURL(text, true);
    EXPECT_EQ(err.message(), "the control address must not hold user information, a query or a fragment") << text;
  }
}

TEST(NormalizeControlURLTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://[FE80::1]:8080/", "http://[fe80::1]:8080"},
      {"https://Control.Example:443/api//", "https://control.example/api"},
      {"https://control.example:80", "https://control.example:80"},
      {"http://control.example:80/", "http://control.example"},
      {"http://control.example:/", "http://control.example"},
      {"https://u:p@control.example/x/?q=1#f", "https://control.example/x"},
      {"https://control.example/a%2Fb/", "https://control.example/a%2Fb"},
      {"https://control.example/a b", "https://control.example/a%20b"},
      {"  control.example//  ", "control.example"},
      {"\xc2\xa0https://control.example/\xe3\x80\x80", "https://control.example"},  // pasted Unicode blanks
      {"control.example:8080/", "control.example:8080"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeControlURL(in), want) << in;
}

TEST(SameControlTest, CaseDefaultPortAndTrailingSlash) {
  EXPECT_TRUE(SameControl("https://control.example", "HTTPS://CONTROL.example:443/"));
  EXPECT_TRUE(SameControl("", "  "));
  EXPECT_FALSE(SameControl("https://control.example", "http://control.example"));
  EXPECT_FALSE(SameControl("https://control.example", "https://control.example/api"));
  EXPECT_FALSE(SameControl("https://control.example", "https://other.example"));
  EXPECT_FALSE(SameControl("", "https://control.example"));
}

// ---- node.json ----

LocalState Sample() {
  LocalState s;
  s.NodeID = "n1";
  s.Name = "pc <1>";
  s.ControlURL = "https://control.example";
  s.IdentityPublicKey = "PUB";
  s.IdentityPrivateKey = "PRIV";
  s.NodeAuthToken = "tok";
  s.Networks = {{"zeta", "100.64.0.9"}, {"Alpha", "100.64.0.2"}, {"alpha", "100.64.0.3"}};
  return s;
}

TEST(SaveTest, GoldenBytesModeAndNoTemporaryLeft) {
  TempDir dir;
  ASSERT_FALSE(Save(dir.path(), Sample()));
  EXPECT_EQ(dir.Read(),
            "{\n"
            "  \"node_id\": \"n1\",\n"
            "  \"name\": \"pc \\u003c1\\u003e\",\n"
            "  \"control_url\": \"https://control.example\",\n"
            "  \"identity_public_key\": \"PUB\",\n"
            "  \"identity_private_key\": \"PRIV\",\n"
            "  \"node_auth_token\": \"tok\",\n"
            "  \"networks\": {\n"
            "    \"Alpha\": \"100.64.0.2\",\n"
            "    \"alpha\": \"100.64.0.3\",\n"
            "    \"zeta\": \"100.64.0.9\"\n"
            "  }\n"
            "}");
  auto info = platform::InspectPath(dir.NodeJson());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_FALSE(base::Exists(dir.NodeJson() + ".tmp"));

  // The reader takes back what was written.
  auto back = Load(dir.path());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Networks, Sample().Networks);
  EXPECT_EQ(back->NodeAuthToken, "tok");

  LocalState bare;
  ASSERT_FALSE(Save(dir.path(), bare));
  EXPECT_EQ(dir.Read(),
            "{\n  \"node_id\": \"\",\n  \"name\": \"\",\n  \"control_url\": \"\",\n  \"identity_public_key\": \"\",\n"
            "  \"identity_private_key\": \"\",\n  \"networks\": {}\n}");
}

TEST(SaveTest, RefusesAStateDirectoryItCannotLock) {
  TempDir dir;
  fs::create_directories(dir.path());
  std::string link = dir.path() + "/link";
  fs::create_directory_symlink(dir.path(), link);
  EXPECT_TRUE(Save(link, Sample()));
  EXPECT_FALSE(base::Exists(link + "/node.json"));
}

TEST(LoadOrCreateTest, FirstUseMakesAndSavesAnIdentity) {
  TempDir dir;
  auto state = LoadOrCreate(dir.path(), "laptop", "  https://control.example  ");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->ControlURL, "https://control.example");
  EXPECT_EQ(state->Name, "laptop");
  EXPECT_EQ(state->IdentityPublicKey.size(), 43u);
  EXPECT_EQ(state->IdentityPrivateKey.size(), 86u);
  EXPECT_TRUE(identitySigner(state->IdentityPublicKey, state->IdentityPrivateKey).has_value());
  EXPECT_FALSE(state->Registered());

  // On disk already, without a control address yet.
  auto saved = Load(dir.path());
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->ControlURL, "");
  EXPECT_EQ(saved->Name, "laptop");
  EXPECT_EQ(saved->IdentityPrivateKey, state->IdentityPrivateKey);
  EXPECT_THAT(dir.Read(), HasSubstr("\"networks\": {}"));

  // A second device gets a key pair of its own.
  TempDir other;
  auto second = LoadOrCreate(other.path(), "", "https://control.example");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->IdentityPublicKey, state->IdentityPublicKey);
  EXPECT_EQ(second->Name, "");
}

TEST(LoadOrCreateTest, ChangesOfControl) {
  struct Case {
    const char* name;
    const char* control;
    bool with_network;
    bool keeps_registration;
    bool other_control;
  };
  const Case cases[] = {
      {"same control, other spelling", "HTTPS://Control.Example:443/", true, true, false},
      {"other control with networks", "https://other.example", true, false, true},
      {"other control, no networks", "https://other.example", false, false, false},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    LocalState stored = Sample();
    stored.ControlURL = "https://control.example/";
    if (!tc.with_network) stored.Networks.clear();
    ASSERT_FALSE(Save(dir.path(), stored));
    std::string before = dir.Read();

    auto state = LoadOrCreate(dir.path(), "new-name", tc.control);
    EXPECT_EQ(dir.Read(), before) << tc.name;  // nothing is written here
    if (tc.other_control) {
      ASSERT_FALSE(state.ok()) << tc.name;
      const OtherControlError* oce = state.error().As<OtherControlError>();
      ASSERT_NE(oce, nullptr) << tc.name;
      EXPECT_EQ(oce->Saved, "https://control.example/");
      EXPECT_EQ(state.error().message(),
                "this device belongs to https://control.example/; leave its networks first, or use another "
                "--state-dir");
      continue;
    }
    ASSERT_TRUE(state.ok()) << tc.name << ": " << state.error().message();
    EXPECT_EQ(state->ControlURL, tc.control) << tc.name;
    EXPECT_EQ(state->Name, "new-name") << tc.name;
    EXPECT_EQ(state->IdentityPrivateKey, "PRIV") << tc.name;
    EXPECT_EQ(state->Registered(), tc.keeps_registration) << tc.name;
    if (!tc.keeps_registration) {
      EXPECT_EQ(state->NodeID, "") << tc.name;
      EXPECT_EQ(state->NodeAuthToken, "") << tc.name;
    }
  }
}

TEST(LoadOrCreateTest, EmptyNameKeepsTheStoredOneAndBrokenFilesFail) {
  TempDir dir;
  ASSERT_FALSE(Save(dir.path(), Sample()));
  auto state = LoadOrCreate(dir.path(), "", "https://control.example");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Name, "pc <1>");

  std::ofstream(dir.NodeJson(), std::ios::trunc) << "{\"node_id\": ";
  auto broken = LoadOrCreate(dir.path(), "x", "https://control.example");
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(base::IsNotExist(broken.error()));
  EXPECT_EQ(dir.Read(), "{\"node_id\": ");  // never replaced by a fresh identity
}

}  // namespace
}  // namespace cwent::node
