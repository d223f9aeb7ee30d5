/*
 * Exercises the unix stream sockets and the UAPI listener against the real kernel and file system.
 * The fixture gives each of its tests a fresh temporary directory, and Connect fills listener_,
 * client_ and server_ with one live pair, so a test body starts from an open connection. Calls
 * that must block run on std::async threads while the test thread closes or reads the other end.
 * Time checks use the steady clock with wide upper limits, so that they catch a hang and not a
 * slow machine. The last two tests work on interface names and on /var/run/wireguard instead of
 * the temporary directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/cwent-unix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A listener at path and one connected pair (client, server side).
  void Connect(const std::string& path) {
    auto l = ListenUnix(path, 0600);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    // Dialling before Accept works on one thread because the kernel completes a unix connect as
    // soon as the connection is queued on the listening socket.
    auto c = DialUnix(path);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
    auto s = listener_->Accept();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  std::string dir_;
  std::unique_ptr<StreamListener> listener_;
  std::unique_ptr<Stream> client_, server_;
};

TEST_F(UnixSocketTest, ExchangeAndEOF) {
  // Neither missing nor sub exists yet, so the listener has to create the parent directories; the
  // checks below expect mode 0700 on the first of them and 0600 on the socket itself.
  std::string path = dir_ + "/missing/sub/x.sock";
  Connect(path);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listener_->Address(), path);

  ASSERT_TRUE(client_->Write(Bytes("get=1\n\n")).ok());
  uint8_t buf[64];
  auto n = server_->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "get=1\n\n");

  // A large write completes even though the peer reads it in pieces.
  std::string big(1 << 20, 'z');
  // The reader needs its own thread: 1 MiB is at least 256 chunks of 4096 bytes, and the write
  // below could block for good once the socket buffers were full. The loop ends only on an error,
  // since end of stream arrives as kErrEOF and not as a read of zero bytes.
  auto reader = std::async(std::launch::async, [&] {
    size_t total = 0;
    uint8_t chunk[4096];
    for (;;) {
      auto r = client_->Read(chunk);
      if (!r.ok()) return std::make_pair(total, r.error());
      total += *r;
    }
  });
  ASSERT_TRUE(server_->Write(Bytes(big)).ok());
  // Closing straight after the write checks that bytes still queued reach the peer before it sees
  // the end of the stream.
  ASSERT_TRUE(server_->Close().ok());
  auto [total, err] = reader.get();
  EXPECT_EQ(total, big.size());
  EXPECT_TRUE(err.Is(kErrEOF)) << err.message();

  // Closing the listener removes its socket file.
  ASSERT_TRUE(listener_->Close().ok());
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(UnixSocketTest, ReadDeadline) {
  Connect(dir_ + "/d.sock");
  server_->SetReadDeadline(base::Duration::Milliseconds(50));
  auto start = steady_clock::now();
  uint8_t buf[16];
  auto n = server_->Read(buf);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(kErrTimeout)) << n.error().message();
  // The lower limit sits 5 ms under the 50 ms deadline to allow for timer slack.
  EXPECT_GE(took, milliseconds(45));
  EXPECT_LT(took, milliseconds(10000));

  // A deadline in the past fails at once; clearing it lets data through.
  server_->SetReadDeadline(base::Duration::Milliseconds(-1));
  n = server_->Read(buf);
  EXPECT_TRUE(!n.ok() && n.error().Is(kErrTimeout));
  server_->SetReadDeadline(base::Duration());
  // The 100 ms delay lets the Read below block first, so a deadline still in force would show as a
  // time-out before the data comes. Should an assertion leave the test early, the future's
  // destructor waits for the thread, which keeps the captured references valid.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(100));
    return client_->Write(Bytes("hi"));
  });
  n = server_->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, buf + *n), "hi");
  EXPECT_TRUE(later.get().ok());
}

TEST_F(UnixSocketTest, WriteDeadlineWhenPeerDoesNotRead) {
  Connect(dir_ + "/w.sock");
  client_->SetWriteDeadline(base::Duration::Milliseconds(50));
  // 16 MiB is meant to be far more than the socket buffers take, so with no reader the write has
  // to stall until its deadline.
  std::string big(16 << 20, 'x');
  auto start = steady_clock::now();
  auto err = client_->Write(Bytes(big));
  EXPECT_TRUE(err.Is(kErrTimeout)) << err.message();
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
}

TEST_F(UnixSocketTest, CloseWakesBlockedReadAndAccept) {
  Connect(dir_ + "/c.sock");
  // Each thread notes the time right after its call returns, so the delay measured later is that
  // of the wake-up and not of the test thread's waiting. A call that succeeds is turned into an
  // empty error, which then fails the kErrClosed check.
  auto read = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    auto n = server_->Read(buf);
    return std::make_pair(n.ok() ? base::Error() : n.error(), steady_clock::now());
  });
  auto accept = std::async(std::launch::async, [&] {
    auto s = listener_->Accept();
    return std::make_pair(s.ok() ? base::Error() : s.error(), steady_clock::now());
  });
  std::this_thread::sleep_for(milliseconds(50));
  // Both calls must still be pending here; otherwise the test would not show that closing is what
  // ends them.
  ASSERT_EQ(read.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(accept.wait_for(milliseconds(0)), std::future_status::timeout);
  auto closed_at = steady_clock::now();
  server_->Close();
  listener_->Close();
  for (auto* f : {&read, &accept}) {
    ASSERT_EQ(f->wait_for(milliseconds(1000)), std::future_status::ready);
    auto [err, at] = f->get();
    EXPECT_TRUE(err.Is(kErrClosed)) << err.message();
    EXPECT_LT(at - closed_at, milliseconds(100));
  }
  // After the close, new calls on the stream must report kErrClosed as well, not only the one that
  // was blocked.
  uint8_t buf[4];
  auto n = server_->Read(buf);
  EXPECT_TRUE(!n.ok() && n.error().Is(kErrClosed));
  EXPECT_TRUE(server_->Write(Bytes("x")).Is(kErrClosed));
}

TEST_F(UnixSocketTest, ExistingFileAtPath) {
  // A stale socket (nobody serves it) is replaced.
  std::string stale = dir_ + "/stale.sock";
  {
    auto l = ListenUnix(stale, 0600);
    ASSERT_TRUE(l.ok());
    // Leave the file behind the way a crashed process would.
    ASSERT_EQ(link(stale.c_str(), (dir_ + "/keep").c_str()), 0);
    (*l)->Close();
    ASSERT_EQ(rename((dir_ + "/keep").c_str(), stale.c_str()), 0);
  }
  // Mode 0660 differs from the 0600 of the first socket, so the check below also shows that the
  // old file was not simply kept. This listener stays open to serve as the busy one further down.
  auto replaced = ListenUnix(stale, 0660);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  struct stat st {};
  ASSERT_EQ(lstat(stale.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A socket someone still serves is not taken over.
  auto busy = ListenUnix(stale, 0600);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("address already in use"), std::string::npos) << busy.error().message();

  // Anything that is not a socket is left alone.
  std::string regular = dir_ + "/file";
  std::ofstream(regular) << "data";
  auto refused = ListenUnix(regular, 0600);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(std::filesystem::exists(regular));

  auto dial = DialUnix(dir_ + "/nobody.sock");
  EXPECT_FALSE(dial.ok());
  // A unix socket address on Linux holds 108 bytes of path, so a 200-character name cannot fit.
  EXPECT_FALSE(ListenUnix(dir_ + "/" + std::string(200, 'n'), 0600).ok());
}

TEST(UAPIPath, ValidatesInterfaceName) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit is tested from both sides: 15 characters pass and 16 fail. The name with an
  // embedded NUL is given its length of 3, as the plain constructor would stop at the NUL and
  // yield the valid name "a".
  const Case cases[] = {
      {"wg0", true},           {"cw-a_b=c+d.e", true}, {"abcdefghijklmno", true}, {"", false},
      {".", false},            {"..", false},          {"abcdefghijklmnop", false}, {"../etc", false},
      {"a/b", false},          {"a b", false},         {"wg0\n", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto p = UAPIPath(c.name);
    EXPECT_EQ(p.ok(), c.ok) << c.name;
    EXPECT_EQ(IsValidInterfaceName(c.name), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*p, "/var/run/wireguard/" + c.name + ".sock");
    } else {
      EXPECT_FALSE(ListenUAPI(c.name).ok()) << c.name;
    }
  }
}

TEST(ListenUAPI, CreatesPrivateSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for /var/run/wireguard";
  // The process id keeps parallel runs apart, and the short prefix leaves room for it within the
  // 15 characters allowed.
  std::string name = "cwt" + std::to_string(getpid());
  auto l = ListenUAPI(name);
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::string path = "/var/run/wireguard/" + name + ".sock";
  EXPECT_EQ((*l)->Address(), path);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat("/var/run/wireguard", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  (*l)->Close();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace cwent::platform
