/*
 * Exercises loading of node.json, the choice of the state directory, the take-over of that
 * directory and the overlay-address rule against real files in throwaway directories. Small
 * helpers write files, inspect paths and hand paths to another account, so a test can set up a
 * layout, run the lock and read owner and mode back from disk. The lock tests need root and are
 * skipped without it. They call LockStateDirWith with a made-up system layout, which keeps them
 * away from the machine's real state directory.
 */
#include "node/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "platform/local_api.h"
#include "platform/system.h"
#include "base/testing_for_test.h"

namespace cwent::node {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    path_ = platform::JoinPath(::testing::TempDir(),
                               "cwent_state_test_" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure by value. The throwing overload could end
    // the whole test program here, since a destructor is noexcept by default.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

platform::PathInfo Info(const std::string& path) {
  auto info = platform::InspectPath(path);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? *info : platform::PathInfo{};
}

// Hands path to an ordinary account the way an unprivileged user's file
// would look.
void GiveAway(const std::string& path) {
  base::ProcessOptions opts;
  // -h changes a symbolic link itself instead of its target. Changing the owner needs root, which
  // LockTest's SetUp makes sure of.
  opts.argv = {"chown", "-h", "1000:1000", path};
  auto r = base::Run(opts);
  ASSERT_TRUE(r.ok() && r->Success()) << path;
}

// ---- Load ----

TEST(LoadTest, ReadsNodeJson) {
  TempDir dir;
  WriteFile(dir / "node.json", R"({
  "node_id": "n1",
  "name": "laptop",
  "control_url": "https://control.example",
  "identity_public_key": "pub",
  "identity_private_key": "priv",
  "node_auth_token": "tok",
  "networks": {"w1": "10.0.0.2", "w2": "10.1.0.2"},
  "later_key": [1, 2]
})");
  auto s = Load(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->NodeID, "n1");
  EXPECT_EQ(s->Name, "laptop");
  EXPECT_EQ(s->ControlURL, "https://control.example");
  EXPECT_EQ(s->IdentityPublicKey, "pub");
  EXPECT_EQ(s->IdentityPrivateKey, "priv");
  EXPECT_EQ(s->NodeAuthToken, "tok");
  EXPECT_EQ(s->Networks, (std::map<std::string, std::string>{{"w1", "10.0.0.2"}, {"w2", "10.1.0.2"}}));
  EXPECT_TRUE(s->Registered());
}

TEST(LoadTest, EdgeCases) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no node.json
    const char* want_error;  // nullptr: loads
  };
  // nullptr and "" differ: the first writes no file, the second an empty one, and they must give
  // different errors. Absent and null values count as empty, while a value of the wrong type is
  // refused with its key named.
  const Case cases[] = {
      {"networks absent", R"({"node_id":"n"})", nullptr},
      {"networks null", R"({"node_id":"n","networks":null})", nullptr},
      {"whole file null", "null", nullptr},
      {"missing file", nullptr, "no such file or directory"},
      {"half-written file", R"({"node_id":"n","netw)", "unexpected EOF"},
      {"empty file", "", "EOF"},
      {"two values", R"({"node_id":"n"}{"node_id":"m"})", "after top-level value"},
      {"wrong type", R"({"node_id":5})", R"(cannot read key "node_id")"},
      {"networks as list", R"({"networks":["10.0.0.1"]})", R"(cannot read key "networks")"},
      {"not an object", R"(["n"])", "not an object"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.text) WriteFile(dir / "node.json", c.text);
    auto s = Load(dir.path());
    if (!c.want_error) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_TRUE(s->Networks.empty()) << c.name;
      EXPECT_FALSE(s->Registered()) << c.name;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want_error)) << c.name;
    // LoadOrCreate makes a new identity when IsNotExist holds, so a damaged file must not look
    // like a missing one: that would replace the device's keys.
    EXPECT_EQ(base::IsNotExist(s.error()), c.text == nullptr) << c.name;
  }
}

TEST(LoadTest, RefusesALinkedNodeJson) {
  TempDir dir;
  WriteFile(dir / "elsewhere.json", R"({"node_id":"n"})");
  // The target is valid JSON in the same directory, so the refusal can come from the link alone.
  fs::create_symlink(dir / "elsewhere.json", dir / "node.json");
  auto s = Load(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::kErrSymlink)) << s.error().message();
}

TEST(LocalStateTest, RegisteredNeedsIDAndToken) {
  LocalState s;
  s.NodeID = "n";
  EXPECT_FALSE(s.Registered());
  s.NodeAuthToken = "t";
  EXPECT_TRUE(s.Registered());
  s.NodeID.clear();
  EXPECT_FALSE(s.Registered());
}

// ---- state directories ----

using EnvVar = base::testing::ScopedEnv;

TEST(StateDirTest, SystemAndDefault) {
  auto sys = SystemStateDir();
  ASSERT_TRUE(sys.ok());
  EXPECT_EQ(*sys, "/var/lib/corwent/node");
  {
    // Unset and empty both fall through to the system directory, because DefaultStateDir tests the
    // value for emptiness rather than presence.
    EnvVar unset("CWENT_STATE_DIR", nullptr);
    EXPECT_EQ(DefaultStateDir(), *sys);
  }
  {
    EnvVar empty("CWENT_STATE_DIR", "");
    EXPECT_EQ(DefaultStateDir(), *sys);
  }
  EnvVar set("CWENT_STATE_DIR", "relative/../dir");
  // An elevated process ignores the variable; any other takes it verbatim.
  EXPECT_EQ(DefaultStateDir(), platform::IsElevated() ? *sys : std::string("relative/../dir"));
}

TEST(SharedAddressPrefixTest, Is100_64Slash10) {
  EXPECT_EQ(kSharedAddressPrefix.String(), "100.64.0.0/10");
  EXPECT_TRUE(kSharedAddressPrefix.Contains(base::IPv4Addr::FromOctets(100, 127, 255, 255)));
  EXPECT_FALSE(kSharedAddressPrefix.Contains(base::IPv4Addr::FromOctets(100, 128, 0, 0)));
}

// ---- LockStateDir ----

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::IsElevated()) GTEST_SKIP() << "taking paths over needs root";
  }
  // A system layout that is nowhere near the real one.
  base::Result<SystemStatePaths> Elsewhere() const {
    // Nothing is created here. Locking a directory other than the first path must leave the second
    // untouched, and the tests use that to tell whether the parent step ran.
    return SystemStatePaths{tmp_ / "Prog/Corwent/Node", tmp_ / "Prog/Corwent"};
  }
  TempDir tmp_;
};

TEST_F(LockTest, CreatesAndTakesOverEveryDirectEntry) {
  std::string dir = tmp_ / "state/node";
  // An Error is true when it holds a failure, so ASSERT_FALSE means the lock succeeded. Neither
  // state nor node exists yet; the lock creates both levels.
  ASSERT_FALSE(LockStateDirWith(dir, Elsewhere()));
  platform::PathInfo info = Info(dir);
  EXPECT_TRUE(info.is_dir);
  EXPECT_EQ(info.mode, 0700u);
  EXPECT_EQ(info.owner_uid, 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "Prog")) << "the system parent is left alone for another directory";

  // Entries owned by another account are taken over, not refused; the
  // contents of a sub-folder are not touched.
  fs::permissions(dir, fs::perms::all);
  // The directory itself stays with root, or the lock would refuse it before looking at the
  // entries. Its wide mode, set above, must be narrowed back to 0700.
  WriteFile(dir + "/node.json", "{}");
  fs::permissions(dir + "/node.json", fs::perms(0644));
  GiveAway(dir + "/node.json");
  fs::create_directory(dir + "/sub");
  fs::permissions(dir + "/sub", fs::perms(0755));
  GiveAway(dir + "/sub");
  // One level below a direct entry: the lock lists the state directory but does not descend, so
  // this file keeps uid 1000.
  WriteFile(dir + "/sub/inner", "x");
  GiveAway(dir + "/sub/inner");
  ASSERT_FALSE(LockStateDirWith(dir, Elsewhere()));

  EXPECT_EQ(Info(dir).mode, 0700u);
  info = Info(dir + "/node.json");
  EXPECT_EQ(info.owner_uid, 0u);
  EXPECT_EQ(info.mode, 0600u);
  info = Info(dir + "/sub");
  EXPECT_EQ(info.owner_uid, 0u);
  EXPECT_EQ(info.mode, 0700u);
  EXPECT_EQ(Info(dir + "/sub/inner").owner_uid, 1000u);
}

TEST_F(LockTest, RefusesWhatAnotherAccountCouldSteer) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string want;  // @ stands for the directory
  };
  // CheckExistingDir tests for a link before it tests the type or the owner. The dangling link
  // shows that the link itself is inspected: judged by its target, the path would look absent.
  const Case cases[] = {
      {"a link to a directory",
       [&](const std::string& dir) {
         fs::create_directories(tmp_ / "target");
         fs::create_directory_symlink(tmp_ / "target", dir);
       },
       "@ is a link or junction (reparse point), not a plain directory: remove it (an administrator)"},
      {"a dangling link",
       [&](const std::string& dir) { fs::create_directory_symlink(tmp_ / "nowhere", dir); },
       "@ is a link or junction (reparse point), not a plain directory: remove it (an administrator)"},
      {"a file", [](const std::string& dir) { WriteFile(dir, "x"); }, "@ is not a directory"},
      {"owned by another account",
       [](const std::string& dir) {
         fs::create_directory(dir);
         GiveAway(dir);
       },
       "@ is owned by uid 1000, not SYSTEM or Administrators, so another account may control it: an "
       "administrator removes it or takes it over (chown -R root:root \"@\"), then starts again"},
  };
  for (const Case& c : cases) {
    // The distance from the start of the array is the row number, giving d_0, d_1 and so on, so
    // the rows do not collide.
    std::string dir = tmp_ / (std::string("d_") + std::to_string(&c - cases));
    c.make(dir);
    base::Error err = LockStateDirWith(dir, Elsewhere());
    ASSERT_TRUE(err) << c.name;
    std::string want = c.want;
    // The search resumes behind the inserted path, so an @ within that path would not be replaced
    // again. The last row has two marks to fill.
    for (size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at + dir.size())) {
      want.replace(at, 1, dir);
    }
    EXPECT_EQ(err.message(), want) << c.name;
  }
  // The link's target was left as it was.
  EXPECT_EQ(Info(tmp_ / "target").mode, Info(tmp_.path()).mode);
}

TEST_F(LockTest, EntriesInNameOrderFirstFailureEnds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& bad)> make;
    const char* want;  // %s is the bad entry
  };
  const Case cases[] = {
      {"a symbolic link",
       [&](const std::string& bad) { fs::create_symlink(tmp_ / "outside", bad); },
       "%s is a link or junction (reparse point): remove it (an administrator)"},
      {"a link to a directory",
       [&](const std::string& bad) {
         fs::create_directories(tmp_ / "outdir");
         fs::create_directory_symlink(tmp_ / "outdir", bad);
       },
       "%s is a link or junction (reparse point): remove it (an administrator)"},
      {"a file with two hard links",
       [&](const std::string& bad) {
         // Both names share one inode, so taking over the entry would also change the owner and
         // mode of the file outside. The link count of 2 reveals it.
         WriteFile(tmp_ / "outside-hard", "secret");
         fs::create_hard_link(tmp_ / "outside-hard", bad);
       },
       "%s has 2 hard links: remove it (an administrator)"},
  };
  for (const Case& c : cases) {
    std::string dir = tmp_ / (std::string("e_") + std::to_string(&c - cases));
    fs::create_directory(dir);
    // The names sort around m-bad: the lock should take a-before, stop at m-bad and not reach
    // z-after, whose owner and 0666 mode must survive.
    for (const char* name : {"a-before", "z-after"}) {
      WriteFile(dir + "/" + name, "x");
      fs::permissions(dir + "/" + name, fs::perms(0666));
      GiveAway(dir + "/" + name);
    }
    std::string bad = dir + "/m-bad";
    c.make(bad);
    base::Error err = LockStateDirWith(dir, Elsewhere());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), base::Sprintf(c.want, bad)) << c.name;
    EXPECT_EQ(Info(dir + "/a-before").owner_uid, 0u) << c.name;
    EXPECT_EQ(Info(dir + "/a-before").mode, 0600u) << c.name;
    EXPECT_EQ(Info(dir + "/z-after").owner_uid, 1000u) << c.name;
    EXPECT_EQ(Info(dir + "/z-after").mode, 0666u) << c.name;
  }
}

// What cannot hold state and cannot be opened for a take-over (the local
// API's own socket, a FIFO) is passed over; the entries around it are still
// locked, and a second hard link to it is still refused.
TEST_F(LockTest, SocketsAndFifosAreLeftAlone) {
  std::string dir = tmp_ / "state";
  fs::create_directory(dir);
  auto listener = platform::ListenLocalAPI(dir + "/node.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  base::ProcessOptions mkfifo;
  mkfifo.argv = {"mkfifo", dir + "/pipe"};
  ASSERT_TRUE(base::Run(mkfifo)->Success());
  for (const char* name : {"a.json", "z.json"}) {
    WriteFile(dir + "/" + name, "{}");
    GiveAway(dir + "/" + name);
  }
  ASSERT_FALSE(LockStateDirWith(dir, Elsewhere()));
  ASSERT_FALSE(LockStateDirWith(dir, Elsewhere())) << "every later write locks again";
  for (const char* name : {"a.json", "z.json"}) {
    EXPECT_EQ(Info(dir + "/" + name).owner_uid, 0u) << name;
    EXPECT_EQ(Info(dir + "/" + name).mode, 0600u) << name;
  }
  EXPECT_TRUE(fs::is_socket(dir + "/node.sock"));

  // LockEntry tests the link count before the file type, so a FIFO with two names is refused
  // although one with a single name is passed over. pipe sorts before pipe2 and is the one
  // reported.
  fs::create_hard_link(dir + "/pipe", dir + "/pipe2");
  base::Error err = LockStateDirWith(dir, Elsewhere());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), dir + "/pipe has 2 hard links: remove it (an administrator)");
}

TEST_F(LockTest, SystemStateDirectoryHandlesItsParentFirst) {
  // Spelled in another letter case it is still the system state directory.
  auto system = Elsewhere();
  // On a case-sensitive file system this is a separate directory, so the parent in its original
  // spelling exists afterwards because LockStateDirWith matched the path despite letter case and
  // trailing slash, and locked the parent too.
  std::string spelled = tmp_ / "prog/corwent/node/";
  ASSERT_FALSE(LockStateDirWith(spelled, system));
  platform::PathInfo parent = Info(system->parent);
  EXPECT_TRUE(parent.is_dir);
  EXPECT_EQ(parent.mode, 0700u);

  // A parent that another account owns stops it before the directory.
  fs::remove_all(tmp_ / "Prog");
  fs::remove_all(tmp_ / "prog");
  fs::create_directories(system->parent);
  GiveAway(system->parent);
  base::Error err = LockStateDirWith(system->dir, system);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(system->parent + " is owned by uid 1000"));
  EXPECT_FALSE(fs::exists(system->dir));

  // A junction in the directory's place fails after the parent was locked.
  fs::remove_all(tmp_ / "Prog");
  fs::create_directories(tmp_ / "target");
  // 0755 on target and parent differs from the 0700 a lock sets. Afterwards the parent reads 0700,
  // so it was locked, and the target 0755, so the link was not followed.
  fs::permissions(tmp_ / "target", fs::perms(0755));
  fs::create_directories(system->parent);
  fs::permissions(system->parent, fs::perms(0755));
  fs::create_directory_symlink(tmp_ / "target", system->dir);
  err = LockStateDirWith(system->dir, system);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("is a link or junction"));
  EXPECT_EQ(Info(system->parent).mode, 0700u);
  EXPECT_EQ(Info(tmp_ / "target").mode, 0755u);
}

TEST_F(LockTest, UnknownSystemLayoutLocksOnlyTheDirectory) {
  std::string dir = tmp_ / "only";
  // An Error converts to a failed Result, the form in which LockStateDir passes on a layout it
  // cannot find. The parent step is then skipped.
  ASSERT_FALSE(LockStateDirWith(dir, base::Errorf("no ProgramData")));
  EXPECT_EQ(Info(dir).mode, 0700u);
}

// ---- OverlayAddress ----

TEST(OverlayAddressTest, Table) {
  for (const char* ok : {"10.1.2.3", "169.254.1.1", "100.64.0.1", "192.168.1.1", "1.1.1.1", "223.255.255.255",
                         "240.0.0.1", "255.255.255.254"}) {
    auto a = OverlayAddress(ok);
    ASSERT_TRUE(a.ok()) << ok;
    EXPECT_EQ(a->String(), ok);
  }
  for (const char* bad : {"", "0.0.0.0", "127.0.0.1", "127.5.5.5", "224.0.0.1", "239.255.255.255",
                          "255.255.255.255", "010.1.2.3", "::ffff:10.1.2.3", "fd00::1", "10.1.2.3%eth0",
                          " 10.1.2.3", "10.1.2", "10.1.2.3/32", "10.1.2.256"}) {
    auto a = OverlayAddress(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.error().message(), base::Sprintf("%q is not a valid overlay address", bad));
  }
}

}  // namespace
}  // namespace cwent::node
