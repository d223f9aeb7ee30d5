/*
 * Runs the file operations against a real directory that is created for each test and deleted
 * after it. Contents after a write are checked through Slurp, which does not depend on the reader
 * under test. An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means
 * that the call must succeed.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace cwent::base {
namespace {

namespace fs = std::filesystem;

// Owns dir_ for one test. The two random numbers in its name keep parallel runs apart.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("cwent-files-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // symlink_status does not follow links, and the mask keeps the nine rwx bits.
  static unsigned Mode(const std::string& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 0777;
  }
  fs::path dir_;
};

using FilesTest = TempDir;

TEST_F(FilesTest, WriteFileAtomicReplacesAndLeavesNoTemp) {
  std::string p = Path("node.json");
  ASSERT_FALSE(WriteFileAtomic(p, "first", 0600)) << "create";
  EXPECT_EQ(Slurp(p), "first");
  ASSERT_FALSE(WriteFileAtomic(p, "second, longer", 0600));
  EXPECT_EQ(Slurp(p), "second, longer");
  ASSERT_FALSE(WriteFileAtomic(p, "", 0600));
  EXPECT_EQ(Slurp(p), "");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_EQ(Mode(p), 0600u);
}

TEST_F(FilesTest, WriteFileAtomicSetsExactMode) {
  std::string p = Path("netcheck.json");
  // A stale temporary file with other bits must not pass them on.
  { std::ofstream(p + ".tmp") << "stale"; }
  // With O_TRUNC alone these bits would survive into the renamed file, so the 0644 below shows
  // that the mode was set explicitly.
  fs::permissions(p + ".tmp", fs::perms(0666));
  ASSERT_FALSE(WriteFileAtomic(p, "{}", 0644));
  EXPECT_EQ(Mode(p), 0644u);
  ASSERT_FALSE(WriteFileAtomic(p, "{}", 0600));
  EXPECT_EQ(Mode(p), 0600u);
}

TEST_F(FilesTest, WriteFileAtomicRefusesLinkedTempAndKeepsOld) {
  std::string p = Path("state.json");
  std::string target = Path("elsewhere");
  ASSERT_FALSE(WriteFileAtomic(p, "old", 0600));
  { std::ofstream(target) << "untouched"; }
  fs::create_symlink(target, p + ".tmp");
  // Opening the temporary name meets the link and fails, so neither the link's target nor the old
  // file is touched.
  Error err = WriteFileAtomic(p, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrSymlink)) << err.message();
  EXPECT_EQ(Slurp(p), "old");
  EXPECT_EQ(Slurp(target), "untouched");
}

TEST_F(FilesTest, WriteFileAtomicFailureNamesPath) {
  std::string p = Path("missing-dir/node.json");
  Error err = WriteFileAtomic(p, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  // The temporary file is what fails to open, so the message carries its name and not p alone.
  EXPECT_EQ(err.message(), "open " + p + ".tmp: no such file or directory");
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(FilesTest, WriteFileAtomicRenameFailureRemovesTemp) {
  // A directory in the way makes the rename fail after the temporary file
  // was written completely.
  std::string p = Path("occupied");
  fs::create_directory(p);
  { std::ofstream(p + "/inside") << "x"; }
  Error err = WriteFileAtomic(p, "data", 0600);
  ASSERT_TRUE(err);
  // The reason after the colon is left out of the comparison, because it comes from the system's
  // error text.
  EXPECT_NE(err.message().find("rename " + p + ".tmp " + p + ": "), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_TRUE(fs::is_directory(p));
}

TEST_F(FilesTest, ReadFileNoFollow) {
  std::string p = Path("a.json");
  // The length is given because a plain const char* would end at the NUL: 4 letters, the NUL and 3
  // letters make 8.
  ASSERT_FALSE(WriteFileAtomic(p, std::string("with\0nul", 8), 0600));
  auto r = ReadFileNoFollow(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::string("with\0nul", 8));

  auto missing = ReadFileNoFollow(Path("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + Path("nope.json") + ": no such file or directory");

  fs::create_symlink(p, Path("link.json"));
  auto linked = ReadFileNoFollow(Path("link.json"));
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().Is(kErrSymlink));
  EXPECT_FALSE(IsNotExist(linked.error()));
  EXPECT_EQ(linked.error().message(), "open " + Path("link.json") + ": refusing to follow a symbolic link");

  // A dangling link is refused as a link too, not reported missing.
  fs::create_symlink(Path("gone"), Path("dangling"));
  auto dangling = ReadFileNoFollow(Path("dangling"));
  ASSERT_FALSE(dangling.ok());
  EXPECT_TRUE(dangling.error().Is(kErrSymlink)) << dangling.error().message();

  // A directory can be opened read-only, so this one is refused by the file type check after the
  // open.
  auto dir = ReadFileNoFollow(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message().find("not a regular file"), std::string::npos) << dir.error().message();
}

TEST_F(FilesTest, ReadFileNoFollowSizeCap) {
  std::string p = Path("big");
  ASSERT_FALSE(WriteFileAtomic(p, std::string(100, 'x'), 0600));
  EXPECT_TRUE(ReadFileNoFollow(p, 100).ok());
  // The limit is inclusive: 100 bytes fit in 100, and 99 is one too few.
  auto r = ReadFileNoFollow(p, 99);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + p + ": file is larger than 99 bytes");
}

TEST_F(FilesTest, PermissionDenied) {
  std::string p = Path("secret");
  // Mode 0000 does not stop the write itself, since permissions are checked at open and the
  // descriptor that created the file is already writable.
  ASSERT_FALSE(WriteFileAtomic(p, "s", 0000));
  if (std::ifstream(p).is_open()) GTEST_SKIP() << "this user bypasses file modes (root)";
  auto r = ReadFileNoFollow(p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsPermission(r.error()));
  EXPECT_EQ(r.error().message(), "open " + p + ": permission denied");
}

TEST_F(FilesTest, AppendFile) {
  std::string p = Path("path-events.jsonl");
  ASSERT_FALSE(AppendFile(p, "{\"a\":1}\n", 0600));
  ASSERT_FALSE(AppendFile(p, "{\"b\":2}\n", 0644));  // mode applies at creation only
  EXPECT_EQ(Slurp(p), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(Mode(p), 0600u);

  std::string target = Path("target");
  fs::create_symlink(target, Path("linked.jsonl"));
  // target does not exist, so an open that followed the link would create it; the last check rules
  // that out.
  Error err = AppendFile(Path("linked.jsonl"), "x", 0600);
  EXPECT_TRUE(err.Is(kErrSymlink)) << err.message();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FilesTest, MkdirAll) {
  std::string p = Path("a/b/c");
  ASSERT_FALSE(MkdirAll(p, 0700));
  EXPECT_TRUE(fs::is_directory(p));
  // Parents get the same mode as the last directory. A umask that clears just group and other bits
  // leaves 0700 whole.
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(p), 0700u);
  EXPECT_FALSE(MkdirAll(p, 0700)) << "existing directory";
  EXPECT_FALSE(MkdirAll(Path("x/y/"), 0700)) << "trailing slash";
  EXPECT_TRUE(fs::is_directory(Path("x/y")));

  { std::ofstream(Path("file")) << "x"; }
  Error err = MkdirAll(Path("file"), 0700);
  EXPECT_EQ(err.message(), "mkdir " + Path("file") + ": not a directory");
  // The parent "file" exists but is no directory, so the recursion fails there before any mkdir
  // call.
  EXPECT_TRUE(MkdirAll(Path("file/sub"), 0700));
}

TEST_F(FilesTest, RemoveRenameExists) {
  std::string a = Path("a"), b = Path("b");
  EXPECT_FALSE(Exists(a));
  ASSERT_FALSE(WriteFileAtomic(a, "1", 0600));
  EXPECT_TRUE(Exists(a));
  ASSERT_FALSE(WriteFileAtomic(b, "2", 0600));
  ASSERT_FALSE(RenameFile(a, b));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(Slurp(b), "1");

  Error err = RenameFile(a, b);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.message(), "rename " + a + " " + b + ": no such file or directory");

  ASSERT_FALSE(RemoveFile(b));
  EXPECT_FALSE(Exists(b));
  err = RemoveFile(b);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.message(), "remove " + b + ": no such file or directory");

  fs::create_symlink(Path("nowhere"), Path("dangling"));
  // Exists and RemoveFile act on the link itself, so its missing target does not matter.
  EXPECT_TRUE(Exists(Path("dangling")));
  ASSERT_FALSE(RemoveFile(Path("dangling")));
  EXPECT_FALSE(Exists(Path("dangling")));

  fs::create_directory(Path("emptydir"));
  // unlink refuses a directory, so this goes through the rmdir fallback.
  EXPECT_FALSE(RemoveFile(Path("emptydir")));
  EXPECT_FALSE(Exists(Path("emptydir")));
}

TEST_F(FilesTest, AppendOnlyFile) {
  std::string p = Path("log");
  { std::ofstream(p) << "12345"; }
  auto f = AppendOnlyFile::Open(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  // value_or(-1) turns a failed Size into a plain mismatch. The file starts with 5 bytes and 3 are
  // appended, giving 8.
  EXPECT_EQ((*f)->Size().value_or(-1), 5);
  size_t written = 0;
  ASSERT_FALSE((*f)->Write("678", &written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ((*f)->Size().value_or(-1), 8);
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close()) << "second close";
  // Closing twice is no error, but writing after Close is one, and the contents below show that
  // the 9 did not reach the file.
  EXPECT_TRUE((*f)->Write("9", &written));
  EXPECT_EQ(Slurp(p), "12345678");
}

}  // namespace
}  // namespace cwent::base
