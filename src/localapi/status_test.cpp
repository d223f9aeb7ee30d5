/*
 * Checks the status document as exact JSON text, built from real files in a temporary directory.
 * The fixture fills a Source with fixed values and a fixed clock, tests write node.json and
 * path-state.json, and Doc runs both the building and the writing. A marker token planted in the
 * files shows whether their content gets into the document or an error message. Separate tests
 * cover clipping at its boundary and inside a character.
 */
#include "localapi/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "pathengine/pathengine.h"

namespace cwent::localapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The result is used unchecked, so the text has to be a valid RFC 3339 time.
base::Time At(const char* text) { return *base::Time::ParseRFC3339(text); }

constexpr const char* kToken = "tok-SECRET-1234";

// The members are public because the setup functions in the failure table reach them through a
// StatusTest pointer.
class StatusTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/cwent_status_test_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(dir_);
    src_.StateDir = dir_;
    src_.Version = "1.6.0";
    src_.OS = "linux";
    src_.PathMode = "auto";
    src_.Dataplane = "kernel";
    // A start time in another zone's notation is still written in UTC.
    src_.StartedAt = At("2024-05-01T12:00:00.5+02:00");
    // A fixed clock makes generated_at exact, so whole documents can be compared.
    src_.Now = [] { return At("2024-05-01T10:00:01Z"); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the code under test reads it. Binary mode keeps line ends as given.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // networks is put in as raw JSON, so it has to be a complete object such as {}. The keys and the
  // token are there to prove that they stay out of the document.
  void WriteNode(const std::string& networks) {
    WriteFile("node.json", std::string("{\"node_id\":\"n1\",\"name\":\"laptop\",\"control_url\":\"https://c.example\","
                                       "\"identity_public_key\":\"pk\",\"identity_private_key\":\"sk\","
                                       "\"node_auth_token\":\"") +
                               kToken + "\",\"networks\":" + networks + "}");
  }
  std::string Doc() {
    auto s = src_.Status();
    EXPECT_TRUE(s.ok()) << s.error().message();
    // Returns an empty text after the recorded failure, so the caller's match fails too instead of
    // using a missing value.
    if (!s.ok()) return "";
    auto j = base::Marshal([&](base::JsonWriter& w) { WriteJson(w, *s); });
    EXPECT_TRUE(j.ok());
    return j.value_or("");
  }

  std::string dir_;
  Source src_;
};

TEST_F(StatusTest, NoNodeFileGivesBareDocumentInKeyOrder) {
  // Compares the whole text, which fixes the key order and the absence of the node key. The start
  // time 12:00:00.5 at +02:00 comes out as 10:00:00.5Z.
  EXPECT_EQ(Doc(),
            "{\"version\":\"1.6.0\",\"os\":\"linux\",\"path_mode\":\"auto\",\"dataplane\":\"kernel\","
            "\"started_at\":\"2024-05-01T10:00:00.5Z\",\"generated_at\":\"2024-05-01T10:00:01Z\",\"joined\":false,"
            "\"networks\":[],\"reconcile\":{\"count\":0},\"peers\":[]}");
}

TEST_F(StatusTest, EmptyNetworkMapHasNodeButIsNotJoined) {
  WriteNode("{}");
  std::string doc = Doc();
  EXPECT_THAT(doc, HasSubstr("\"joined\":false,\"node\":{\"id\":\"n1\",\"name\":\"laptop\","
                             "\"control_url\":\"https://c.example\"},\"networks\":[]"));
  // The node object has its three keys and nothing of the secrets.
  EXPECT_THAT(doc, Not(HasSubstr(kToken)));
  // This is the private key's value in WriteNode, so no other text in the document may contain
  // these two letters.
  EXPECT_THAT(doc, Not(HasSubstr("sk")));
}

TEST_F(StatusTest, NetworksSortedAndPeersSortedByNameThenID) {
  // Given in reverse order; the document has to list net-a first.
  WriteNode("{\"net-b\":\"10.2.0.7\",\"net-a\":\"10.1.0.5\"}");
  std::map<std::string, pathengine::PeerState> peers;
  // One value is changed and stored three times, so each peer keeps what the earlier steps set
  // unless it is reset.
  pathengine::PeerState p;
  p.Name = "zeta";
  p.Address = "10.1.0.9";
  p.Selected = "direct";
  // Of these seven values only the first three kinds of the document show up: true, 12.5 and the
  // loss of 0. The others must not appear.
  p.Direct = pathengine::Metrics{true, 12.5, 1.2, 0, 3.4, 4, ""};
  p.Relay = pathengine::Metrics{false, 0, 0, 100, 1e9, 0, "no answer"};
  p.UpdatedAt = At("2024-05-01T09:59:00Z");
  peers["p3"] = p;
  p.Name = "alpha";
  p.Role = "authority";
  p.Reason = "direct better";
  p.LastSwitchAt = At("2024-05-01T09:00:00Z");
  peers["p2"] = p;
  // Clears what p2 was given, so that p1 shows the optional keys role, reason and last_switch_at
  // being left out.
  p.Role = "";
  p.Reason = "";
  p.LastSwitchAt = base::Time();
  peers["p1"] = p;
  // Save returns an error, so false means that path-state.json was written.
  ASSERT_FALSE(pathengine::Save(dir_, peers));

  std::string doc = Doc();
  EXPECT_THAT(doc, HasSubstr("\"joined\":true,"));
  EXPECT_THAT(doc, HasSubstr("\"networks\":[{\"id\":\"net-a\",\"address\":\"10.1.0.5\"},"
                             "{\"id\":\"net-b\",\"address\":\"10.2.0.7\"}]"));
  std::string p1 =
      "{\"id\":\"p1\",\"name\":\"alpha\",\"address\":\"10.1.0.9\",\"selected\":\"direct\","
      "\"direct\":{\"ok\":true,\"rtt_ms\":12.5,\"loss_pct\":0},\"relay\":{\"ok\":false,\"rtt_ms\":0,\"loss_pct\":100},"
      "\"updated_at\":\"2024-05-01T09:59:00Z\"}";
  std::string p2 =
      "{\"id\":\"p2\",\"name\":\"alpha\",\"address\":\"10.1.0.9\",\"role\":\"authority\",\"selected\":\"direct\","
      "\"direct\":{\"ok\":true,\"rtt_ms\":12.5,\"loss_pct\":0},\"relay\":{\"ok\":false,\"rtt_ms\":0,\"loss_pct\":100},"
      "\"reason\":\"direct better\",\"last_switch_at\":\"2024-05-01T09:00:00Z\",\"updated_at\":\"2024-05-01T09:59:00Z\"}";
  // p1 and p2 are both named alpha and fall back to their IDs; zeta comes after them.
  EXPECT_THAT(doc, HasSubstr("\"peers\":[" + p1 + "," + p2 + ",{\"id\":\"p3\",\"name\":\"zeta\""));
}

TEST_F(StatusTest, HealthFillsReconcileAndClipsTheError) {
  // 400 bytes are over the cap of 300, so the document has to end the text with "...".
  std::string long_error(400, 'e');
  int calls = 0;
  src_.Health = [&] {
    ++calls;
    return Health{7, At("2024-05-01T09:59:50Z"), At("2024-05-01T09:59:40Z"), long_error};
  };
  std::string doc = Doc();
  // One document asks for the health once, so its fields all come from the same answer.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(doc, HasSubstr("\"reconcile\":{\"count\":7,\"last_at\":\"2024-05-01T09:59:50Z\","
                             "\"last_ok_at\":\"2024-05-01T09:59:40Z\",\"last_error\":\"" +
                             std::string(300, 'e') + "...\"}"));
}

TEST(ClipTest, Lengths) {
  EXPECT_EQ(clip(""), "");
  // Exactly 300 bytes pass unchanged; one more byte triggers the cut and gives 303.
  EXPECT_EQ(clip(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(clip(std::string(301, 'a')), std::string(300, 'a') + "...");
}

TEST(ClipTest, CutInsideACharacterStillEncodes) {
  // 299 ASCII bytes then a two-byte character: the cut keeps its first byte.
  std::string text = std::string(299, 'a') + "\xc3\xa9" + "tail";
  std::string cut = clip(text);
  // The cut keeps 299 letters and the first byte of the character, 300 in all, and "..." adds 3.
  ASSERT_EQ(cut.size(), 303u);
  auto j = base::Marshal([&](base::JsonWriter& w) { WriteErrorJson(w, cut); });
  ASSERT_TRUE(j.ok()) << j.error().message();
  // The JSON writer turns the lone byte into the replacement character instead of failing.
  EXPECT_EQ(*j, "{\"error\":\"" + std::string(299, 'a') + "\\ufffd...\"}");
}

TEST_F(StatusTest, StateFileFailuresGiveFixedMessages) {
  struct Case {
    const char* name;
    std::function<void(StatusTest*)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"node.json not JSON", [](StatusTest* t) { t->WriteFile("node.json", std::string("{\"node_auth_token\":\"") + kToken + "\" x"); },
       "node.json: cannot be decoded"},
      {"node.json wrong type", [](StatusTest* t) { t->WriteFile("node.json", std::string("{\"name\":[\"") + kToken + "\"]}"); },
       "node.json: cannot be decoded"},
      {"node.json a directory", [](StatusTest* t) { fs::create_directory(t->dir_ + "/node.json"); },
       "node.json: cannot be read"},
      {"path-state.json corrupt",
       [](StatusTest* t) {
         // A good node.json is needed here, because path-state.json is not reached without one.
         t->WriteNode("{}");
         t->WriteFile("path-state.json", std::string("{\"peers\":{\"") + kToken + "\":5}}");
       },
       "path-state.json: cannot be decoded"},
      {"path-state.json a directory",
       [](StatusTest* t) {
         t->WriteNode("{}");
         // A directory exists, so this is not the missing-file case, yet it cannot be read as a
         // file.
         fs::create_directory(t->dir_ + "/path-state.json");
       },
       "path-state.json: cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the case before; a broken node.json left behind would hide a
    // path-state.json failure.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.setup(this);
    auto s = src_.Status();
    ASSERT_FALSE(s.ok());
    // Full equality also shows that the planted token is not quoted in the message.
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST_F(StatusTest, MissingPathStateGivesNoPeers) {
  WriteNode("{\"net-a\":\"10.1.0.5\"}");
  // Unlike a damaged file, a missing path-state.json is no error and leaves the list empty.
  EXPECT_THAT(Doc(), HasSubstr("\"peers\":[]}"));
}

}  // namespace
}  // namespace cwent::localapi
