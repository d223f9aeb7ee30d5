/*
 * Dials real unix sockets in a temporary directory and checks error texts, the server owner check
 * and read deadlines. For the owner check a forked child plays the server, since the credentials
 * the kernel reports belong to a process and one process cannot stand for two accounts. A pipe
 * tells the parent when the child is listening, and the child's exit status tells it whether the
 * exchange ended well. The rows that need another account run just for root.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/peercred.h"
#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

class DialLocalAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must be writable and not a string
    // literal.
    char tmpl[] = "/tmp/cwent-peercred-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Another account must be able to create its socket here.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    path_ = dir_ + "/node.sock";
  }
  void TearDown() override {
    // The socket file has to go first, as rmdir refuses a directory that is not empty.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // A server run by uid in a child process: it accepts one connection and
  // writes "hi" to it. Returns the child's pid once the socket listens.
  pid_t ServeAs(uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The group is changed first because a process that has given up root may no longer change
      // it. The uid's number serves as the gid too.
      if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      memcpy(sa.sun_path, path_.data(), path_.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0) _exit(4);
      // Sent after listen has succeeded, so a parent that has read this byte can connect without
      // finding the socket missing or refusing.
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(5);
      int conn = accept(fd, nullptr, nullptr);
      // A refused client has already gone: no SIGPIPE for that.
      if (conn >= 0) (void)!send(conn, "hi", 2, MSG_NOSIGNAL);
      char buf[1];
      (void)!read(conn, buf, 1);  // until the client closes
      // _exit skips the exit handlers and buffered output the child inherited from the test
      // process.
      _exit(0);
    }
    // With the parent's copy of the write end open, the read below would hang if the child died
    // early; closed, it sees end of file and the result is -1.
    close(ready[1]);
    char c = 0;
    ssize_t n = read(ready[0], &c, 1);
    close(ready[0]);
    return n == 1 ? pid : -1;
  }

  // Waits for the child and returns its exit code, or -1 when a signal ended it.
  static int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(DialLocalAPITest, MissingSocketGivesTheSystemError) {
  auto s = DialLocalAPI(path_, true, base::Duration::Seconds(1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), base::Sprintf("dial unix %s: no such file or directory", path_));
}

TEST_F(DialLocalAPITest, OwnerCheckFollowsTheServersAccount) {
  struct Case {
    const char* name;
    uid_t uid;
    bool check;
    bool accepted;
  };
  const bool root = geteuid() == 0;
  // The checked row for the own account succeeds just when the tests run as root, since the check
  // demands uid 0.
  const Case cases[] = {
      {"own account, no check", geteuid(), false, true},
      {"own account, checked", geteuid(), true, root},
      {"nobody, no check", 65534, false, true},
      {"nobody, checked", 65534, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != geteuid() && !root) continue;  // only root can run a server as another account
    pid_t pid = ServeAs(c.uid);
    ASSERT_GT(pid, 0);
    auto s = DialLocalAPI(path_, c.check, base::Duration::Seconds(2));
    if (c.accepted) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      uint8_t buf[2];
      (*s)->SetReadDeadline(base::Duration::Seconds(2));
      auto n = (*s)->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(buf[0], 'h');
      (*s)->Close();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), base::Sprintf("dial unix %s: permission denied", path_));
    }
    // The client end is closed in both branches by now, which ends the child's last read; with it
    // still open this would wait forever.
    EXPECT_EQ(Reap(pid), 0);
    // bind fails on an existing path, so the next case needs the file gone.
    unlink(path_.c_str());
  }
}

TEST_F(DialLocalAPITest, ReadDeadlineEndsAWaitForASilentServer) {
  auto l = ListenUnix(path_, 0600);
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto s = DialLocalAPI(path_, false, base::Duration::Seconds(1));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Holding the accepted end keeps the connection open and silent, so the read can end by its
  // deadline and not by end of file.
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted.ok());
  (*s)->SetReadDeadline(base::Duration::Milliseconds(50));
  uint8_t buf[4];
  auto n = (*s)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(kErrTimeout));
}

}  // namespace
}  // namespace cwent::platform
