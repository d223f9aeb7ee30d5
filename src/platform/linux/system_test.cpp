/*
 * Checks the Linux side of the platform helpers against fixed tables, the real process environment
 * and a scratch tree in /tmp. Text-only helpers run on tables of input and wanted output.
 * Environment tests change the real variables through EnvGuard, which restores them when its scope
 * ends. Filesystem tests share PathFixture: SetUp builds one entry of each kind, the tests reach
 * them by name through P, and TearDown deletes the tree. Expected modes go through CurrentUmask
 * wherever the umask shapes them, so the results don't depend on the caller's setting.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace cwent::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PathTextTest, CleanPath) {
  // A ".." cancels the element before it, and what is left over depends on the root:
  // "abc/def/../../.." uses up both names and keeps one "..", while "/abc/def/../../.." stops at
  // "/". Names that merely contain dots, such as "..x", are ordinary elements.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {".abc/..x", ".abc/..x"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../abc", "/abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "CleanPath(\"" << in << "\")";
}

TEST(PathTextTest, JoinPath) {
  struct Case {
    std::string a, b, want;
  };
  // An empty part adds no separator, and two empty parts give "" where CleanPath("") gives ".".
  // The joined text is cleaned as well: "a/c" and "../b" become "a/c/../b", then "a/b".
  const Case cases[] = {
      {"a", "b", "a/b"},       {"a/", "b", "a/b"},   {"a", "/b", "a/b"},
      {"", "b", "b"},          {"a", "", "a"},       {"", "", ""},
      {"/var/lib", "corwent", "/var/lib/corwent"},   {"a/c", "../b", "a/b"},
      {"/", "x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(PathTextTest, PathsEqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Both sides are compared cleaned and without regard to case, but as whole paths: neither a
  // longer last name ("nodes"), a parent directory nor a missing leading slash may pass as equal.
  const Case cases[] = {
      {"/var/lib/corwent/node", "/var/lib/corwent/node", true},
      {"/VAR/Lib/Corwent/NODE/", "/var/lib/corwent/node", true},
      {"/var/lib/corwent//./node", "/var/lib/corwent/node", true},
      {"/var/lib/corwent/x/../node", "/var/lib/corwent/node", true},
      {"/var/lib/corwent/nodes", "/var/lib/corwent/node", false},
      {"/var/lib/corwent", "/var/lib/corwent/node", false},
      {"var/lib/corwent/node", "/var/lib/corwent/node", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsEqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(StateDirTest, SystemPaths) {
  // value_or turns an absent path into "", so it fails the comparison instead of being
  // dereferenced.
  EXPECT_EQ(ProgramDataDir().value_or(""), "/var/lib");
  EXPECT_EQ(SystemStateParentPath().value_or(""), "/var/lib/corwent");
  EXPECT_EQ(SystemStateDirPath().value_or(""), "/var/lib/corwent/node");
}

// Sets or unsets variables for one test and puts the old values back.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    std::string old;
    // The old value has to be read before Apply overwrites it. nullopt records that the variable
    // was unset, which is different from set but empty.
    saved_.emplace_back(name, LookupEnv(name, &old) ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
  ~EnvGuard() {
    // Restoring runs backwards so that a name set twice ends at its first saved value. With A
    // unset, Set(A, 1) and Set(A, 2) save nullopt and then 1; going back applies 1 and then unsets
    // A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      // The last argument makes setenv replace an existing value; with 0 the old one would stay.
      // An empty string still creates the variable.
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvironmentTest, UserConfigDir) {
  struct Case {
    std::string name;
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"XDG wins", "/x/cfg", "/home/u", "/x/cfg"},
      {"HOME fallback", std::nullopt, "/home/u", "/home/u/.config"},
      {"empty XDG counts as unset", "", "/home/u", "/home/u/.config"},
      {"relative XDG refused", "cfg", "/home/u", ""},
      {"neither", std::nullopt, std::nullopt, ""},
      {"empty HOME", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case is undone before the next one starts.
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = UserConfigDir();
    if (c.want.empty()) {
      EXPECT_FALSE(dir.ok());
    } else {
      // Must stop here on an error, because the next line dereferences the result.
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

TEST(EnvironmentTest, LookupTellsEmptyFromUnset) {
  EnvGuard env;
  env.Set("CWENT_TEST_EMPTY", "");
  env.Set("CWENT_TEST_UNSET", std::nullopt);
  env.Set("CWENT_TEST_VALUE", "v a l");
  // The preset text proves that LookupEnv writes an empty value through the pointer: if it only
  // returned true, "untouched" would still be there.
  std::string value = "untouched";
  EXPECT_TRUE(LookupEnv("CWENT_TEST_EMPTY", &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(LookupEnv("CWENT_TEST_UNSET", &value));
  // Getenv gives "" for an unset variable, so only LookupEnv can tell unset from empty.
  EXPECT_EQ(Getenv("CWENT_TEST_UNSET"), "");
  EXPECT_EQ(Getenv("CWENT_TEST_VALUE"), "v a l");
}

TEST(CpuTest, UsableCountFollowsTheAffinityMask) {
  // On a thread of its own, whose mask is narrowed and then dropped with it.
  cpu_set_t all;
  // Process ID 0 means the calling thread, here and in sched_setaffinity below.
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  EXPECT_EQ(UsableCpuCount(), static_cast<int>(cpus.size()));
  // The ASSERT inside the lambda leaves only the lambda, so join is still reached after a failure.
  std::thread([&] {
    for (size_t want : {size_t{1}, size_t{2}}) {
      // On a machine with a single usable CPU the two-CPU round is skipped.
      if (want > cpus.size()) continue;
      cpu_set_t set;
      CPU_ZERO(&set);
      // Picks from the CPUs already allowed, since their numbers need not start at 0 or be
      // contiguous. With CPUs 4 and 6 allowed, the second round sets exactly those two.
      for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
      EXPECT_EQ(UsableCpuCount(), static_cast<int>(want));
    }
  }).join();
}

// The mask can only be read by setting it, so it is 0 for a moment between the two calls. It
// belongs to the whole process: call this while no other thread creates files.
uint32_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// A scratch directory holding one of each kind of entry.
class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cwent-system-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why tmpl is a local array and
    // not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("file", "data");
    Write("linked", "two names");
    // A hard link: both names now refer to one file with a link count of 2.
    ASSERT_EQ(link(P("linked").c_str(), P("linked2").c_str()), 0);
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    Write("sub/inner", "x");
    ASSERT_EQ(symlink(P("file").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(symlink(P("sub").c_str(), P("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", P("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  }
  // remove_all deletes symbolic links themselves and doesn't follow them, so the link targets are
  // not touched through them.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) {
    int fd = open(P(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  // Uses lstat, so a link is described and not its target. On failure the result is all zeros,
  // which would read as owner root; the EXPECT is what makes such a test fail.
  static struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string dir_;
};

TEST_F(PathFixture, InspectPathDoesNotFollowLinks) {
  struct Case {
    std::string name;
    bool exists, is_link, is_dir, is_regular;
    uint64_t nlink;
  };
  // A missing path is a successful result with exists false and a link count of 0, not an error.
  // The 2 for "sub" counts its name in the scratch directory and its own "." entry.
  const Case cases[] = {
      {"file", true, false, false, true, 1},     {"linked", true, false, false, true, 2},
      {"sub", true, false, true, false, 2},      {"link", true, true, false, false, 1},
      {"dirlink", true, true, false, false, 1},  {"dangling", true, true, false, false, 1},
      {"fifo", true, false, false, false, 1},    {"missing", false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InspectPath(P(c.name));
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->exists, c.exists);
    EXPECT_EQ(info->is_link, c.is_link);
    EXPECT_EQ(info->is_dir, c.is_dir);
    EXPECT_EQ(info->is_regular, c.is_regular);
    EXPECT_EQ(info->nlink, c.nlink);
    if (c.exists) {
      EXPECT_EQ(info->owner_uid, geteuid());
    }
  }
  // With a umask of 022 this wants 0644, with 077 it wants 0600.
  EXPECT_EQ(InspectPath(P("file"))->mode, 0644u & ~CurrentUmask());
  // A path through a file is a failure, not "missing".
  EXPECT_FALSE(InspectPath(P("file/x")).ok());
}

// Stricter than InspectPath: here a link and a missing entry are both errors, told apart by
// kErrSymlink and IsNotExist.
TEST_F(PathFixture, InspectEntryNoFollow) {
  auto linked = InspectEntryNoFollow(P("linked"));
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_TRUE(linked->is_regular);
  EXPECT_EQ(linked->nlink, 2u);

  auto sub = InspectEntryNoFollow(P("sub"));
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_TRUE(sub->is_dir);

  // Opening a FIFO this way neither blocks nor counts as a file.
  auto fifo = InspectEntryNoFollow(P("fifo"));
  ASSERT_TRUE(fifo.ok()) << fifo.error().message();
  EXPECT_FALSE(fifo->is_regular);
  EXPECT_FALSE(fifo->is_dir);

  // "dangling" must give the link error too, not the one for a missing target.
  for (const char* name : {"link", "dirlink", "dangling"}) {
    auto r = InspectEntryNoFollow(P(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().Is(base::kErrSymlink)) << r.error().message();
  }
  auto missing = InspectEntryNoFollow(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(OwnerTest, SystemOwnerAndText) {
  PathInfo root;
  root.owner_uid = 0;
  PathInfo user;
  user.owner_uid = 1000;
  EXPECT_TRUE(OwnerIsSystem(root));
  EXPECT_FALSE(OwnerIsSystem(user));
  EXPECT_EQ(OwnerText(user), "uid 1000");
  EXPECT_EQ(OwnerText(root), "uid 0");
}

TEST_F(PathFixture, TakeOver) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ASSERT_EQ(chown(P("file").c_str(), 1000, 1000), 0);
  ASSERT_EQ(chown(P("sub").c_str(), 1000, 1000), 0);
  // Wide open on purpose, so that the 0700 checked below can only come from TakeOver.
  ASSERT_EQ(chmod(P("sub").c_str(), 0777), 0);

  ASSERT_TRUE(TakeOver(P("file"), false).ok());
  struct stat st = Stat(P("file"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(TakeOver(P("sub"), true).ok());
  st = Stat(P("sub"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link is refused and its target left alone.
  Write("target", "t");
  ASSERT_EQ(chown(P("target").c_str(), 1000, 1000), 0);
  ASSERT_EQ(chmod(P("target").c_str(), 0644), 0);
  ASSERT_EQ(symlink(P("target").c_str(), P("tlink").c_str()), 0);
  base::Error err = TakeOver(P("tlink"), false);
  // A base::Error is true when it holds an error, so EXPECT_TRUE on a bare call means a refusal.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::kErrSymlink)) << err.message();
  st = Stat(P("target"));
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The earlier TakeOver left "sub" owned by root. Giving it back to 1000 lets the check below
  // notice a change made through "dirlink".
  ASSERT_EQ(chown(P("sub").c_str(), 1000, 1000), 0);
  EXPECT_TRUE(TakeOver(P("dirlink"), true));
  EXPECT_EQ(Stat(P("sub")).st_uid, 1000u);

  // The wrong kind is refused: no change of a file expected as a directory,
  // of a directory expected as a file, nor of a FIFO (and no blocking on it).
  EXPECT_TRUE(TakeOver(P("file"), true));
  EXPECT_THAT(TakeOver(P("sub"), false).message(), HasSubstr("is not a regular file"));
  EXPECT_EQ(Stat(P("sub")).st_uid, 1000u);
  EXPECT_TRUE(TakeOver(P("fifo"), false));
  EXPECT_EQ(Stat(P("fifo")).st_mode & 07777, 0644u & ~CurrentUmask());

  EXPECT_TRUE(base::IsNotExist(TakeOver(P("missing"), false)));
}

TEST_F(PathFixture, ListDir) {
  Write(".hidden", "");
  auto names = ListDir(dir_);
  ASSERT_TRUE(names.ok()) << names.error().message();
  // ElementsAre also fixes the order: names come back sorted, and "." sorts before the letters.
  // Links are listed by their own names.
  EXPECT_THAT(*names, ElementsAre(".hidden", "dangling", "dirlink", "fifo", "file", "link", "linked", "linked2",
                                  "sub"));
  // Only direct entries.
  EXPECT_THAT(*ListDir(P("sub")), ElementsAre("inner"));

  auto through_link = ListDir(P("dirlink"));
  ASSERT_FALSE(through_link.ok());
  EXPECT_TRUE(through_link.error().Is(base::kErrSymlink)) << through_link.error().message();
  EXPECT_TRUE(base::IsNotExist(ListDir(P("missing")).error()));
  EXPECT_FALSE(ListDir(P("file")).ok());
}

TEST_F(PathFixture, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c"), 0700).ok());
  auto info = InspectPath(P("a/b/c"));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_dir);
  EXPECT_EQ(info->mode, 0700u & ~CurrentUmask());
  // Repeating the call on an existing directory succeeds, while a regular file in that place is an
  // error.
  EXPECT_TRUE(MkdirAll(P("a/b/c"), 0700).ok());
  EXPECT_TRUE(MkdirAll(P("file"), 0700));
}

}  // namespace
}  // namespace cwent::platform
