/*
 * Drives the local API server through a real local socket or pipe and checks what a client sees on
 * the wire. The fixture makes the listener, wraps it so that accepts can be made to fail, and runs
 * Serve on its own thread with a handler that counts its calls. Tests talk to it with a blocking
 * client that sends raw request text and splits the answers out of one buffer. Limits, planned
 * accept failures and the handler's gate have to be set before Start. The error Serve returns may
 * be read only once its thread is joined.
 */
#include "localapi/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/flaky_listener_for_test.h"
#include "platform/wgdev.h"

namespace cwent::localapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One answer as the client reads it.
struct Answer {
  // Includes the status line and the blank line that ends the header.
  std::string head;
  std::string body;
  // Stays false when the stream ends or times out before the whole answer is in; head may be
  // filled by then.
  bool ok = false;
};

// A blocking client on one connection. Bytes read past the end of one answer stay in buf_, so
// pipelined answers come out one by one.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto s = platform::DialUnix(path);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) s_ = std::move(*s);
    // Keeps a test from hanging when the server never answers: Read then gives an Answer with ok
    // false.
    s_->SetReadDeadline(base::Duration::Seconds(3));
  }
  // A failed ASSERT leaves only this function; the test that called it goes on.
  void Send(std::string_view text) { ASSERT_TRUE(TrySend(text)); }
  // Write gives an error value that is true on failure, hence the negation. A lost connection is
  // an ordinary result here, which the renewing test relies on.
  bool TrySend(std::string_view text) {
    return s_ && !s_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Reads one answer; head_only for the answer to a HEAD request.
  Answer Read(bool head_only = false) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return a;
    }
    // The 4 bytes of the blank-line mark go with the head, so buf_ now starts at the body.
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t len = 0;
    // 16 is the length of "Content-Length: ". The match is case-sensitive, and an answer without
    // the field is read as having an empty body.
    if (size_t at = a.head.find("Content-Length: "); at != std::string::npos) len = std::stoul(a.head.substr(at + 16));
    // A HEAD answer names a length but sends no body; waiting for one would swallow the next
    // answer on the connection.
    if (!head_only) {
      while (buf_.size() < len) {
        if (!Fill()) return a;
      }
      a.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    a.ok = true;
    return a;
  }
  // Whether the server ends the connection (EOF or reset) before `within`.
  bool ClosedWithin(base::Duration within) {
    // Replaces the usual 3 s read limit for this wait; it is put back before returning.
    s_->SetReadDeadline(within);
    uint8_t b[256];
    for (;;) {
      auto n = s_->Read(b);
      if (n.ok()) {
        // Bytes that arrive while waiting are kept, so a later Read or pending() still finds them.
        buf_.append(reinterpret_cast<const char*>(b), *n);
        continue;
      }
      s_->SetReadDeadline(base::Duration::Seconds(3));
      // A time-out means the connection was still open; an end or any other read error counts as
      // closed.
      return !n.error().Is(platform::kErrTimeout);
    }
  }
  std::string& pending() { return buf_; }

 private:
  // Adds what one read gives, up to 4096 bytes. False covers a time-out as well as a closed
  // connection.
  bool Fill() {
    uint8_t b[4096];
    auto n = s_->Read(b);
    if (!n.ok()) return false;
    buf_.append(reinterpret_cast<const char*>(b), *n);
    return true;
  }
  std::unique_ptr<platform::Stream> s_;
  std::string buf_;
};

// Owns the server under test: Start brings it up on a thread, and Stop cancels and joins it.
// TearDown stops it before the directory is removed.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock count gives each test a directory, and so a socket, of its own.
    dir_ = ::testing::TempDir() + "/cwent_srv_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(dir_);
    // Set outright, because the mode of a newly made directory depends on the umask.
    fs::permissions(dir_, fs::perms(0755));
#ifdef _WIN32
    // The local API lives at pipe names only.
    path_ = "\\\\.\\pipe\\cwent-srv-test-" + dir_.substr(dir_.rfind('_') + 1);
#else
    path_ = dir_ + "/node.sock";
#endif
    // Short limits let the time-out tests finish quickly. Tests that need others change limits_
    // before Start.
    limits_.ReadHeaderTimeout = base::Duration::Milliseconds(200);
    limits_.ReadTimeout = base::Duration::Milliseconds(400);
    limits_.WriteTimeout = base::Duration::Milliseconds(400);
    limits_.IdleTimeout = base::Duration::Milliseconds(300);
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start() {
    auto l = Listen(path_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    // The wrapper owns the real listener and listener_ owns the wrapper; flaky_ only points at it,
    // to steer and count failures, and is good as long as listener_ holds it.
    auto flaky = std::make_unique<platform::FlakyListener>(std::move(*l), fail_first_);
    flaky_ = flaky.get();
    listener_ = std::move(flaky);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    handler_ = Handler([this]() -> base::Result<Status> {
      // Counted before the gate, so calls_ also includes a call that is still held there.
      ++calls_;
      if (gate_) gate_();
      Status s;
      s.Version = "1.6.0";
      return s;
    });
    // The thread takes its own copy of ctx, as the local one ends with Start. The listener,
    // handler and limits are fixture members and outlive the thread, because TearDown joins it.
    thread_ = std::thread([this, ctx = ctx] { serve_err_ = Serve(ctx, *listener_, handler_, limits_); });
  }
  // Can be called twice, as when a test stops the server and TearDown does so again: the second
  // call finds no cancel function and no thread to join. The join also makes serve_err_ readable
  // without a lock.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }

  std::string dir_;
  std::string path_;
  ServerLimits limits_;
  std::unique_ptr<platform::StreamListener> listener_;
  int fail_first_ = 0;  // accepts that fail before the first client
  platform::FlakyListener* flaky_ = nullptr;
  HttpHandler handler_;
  std::function<void()> cancel_;
  std::thread thread_;
  // Written by the server thread; read it only after the join.
  base::Error serve_err_;
  // Atomic because the handler runs away from the test's thread.
  std::atomic<int> calls_{0};
  std::function<void()> gate_;  // runs inside the handler
};

// The smallest request that is served: HTTP/1.1 without a Host field is answered with 400.
constexpr std::string_view kGet = "GET /v1/status HTTP/1.1\r\nHost: local\r\n\r\n";

TEST_F(ServerTest, ListenRefusesOffAndEmpty) {
  for (const char* p : {"", "off"}) {
    auto l = Listen(p);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), "local API disabled");
  }
}

#ifndef _WIN32  // a named pipe has no file mode
TEST_F(ServerTest, SocketIsOpenToLocalUsers) {
  Start();
  struct stat st {};
  // lstat does not follow links, so the path itself has to be the socket.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}
#endif

// Failed accepts neither end the server nor flood the log: each run of them
// is logged once, and every client is still served.
TEST_F(ServerTest, FailedAcceptsAreRetriedAndLoggedOncePerRun) {
  // The log callback runs on the server's side while the test reads the list, so both take the
  // lock.
  std::mutex mu;
  std::vector<std::string> logged;
  limits_.ErrorLog = [&](const std::string& line) {
    std::lock_guard lk(mu);
    logged.push_back(line);
  };
  const std::string line = "local API: accept: accept: the pipe is being closed; retrying";
  fail_first_ = 3;
  Start();
  Client first(path_);
  first.Send(kGet);
  ASSERT_TRUE(first.Read().ok);
  // Three failures in one run gave a single line.
  EXPECT_EQ(flaky_->failed(), 3);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(logged, std::vector<std::string>{line});
  }
  // The accept after the next client fails twice: a second run, logged again.
  flaky_->FailNext(2);
  Client second(path_);
  second.Send(kGet);
  ASSERT_TRUE(second.Read().ok);
  // The answer to this client shows that the server came through the second run, so the total has
  // settled at 3 + 2 = 5.
  Client third(path_);
  third.Send(kGet);
  ASSERT_TRUE(third.Read().ok);
  EXPECT_EQ(flaky_->failed(), 5);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(logged, (std::vector<std::string>{line, line}));
  }
  // Joins the server thread first, so that its result can be read.
  Stop();
  EXPECT_FALSE(serve_err_) << serve_err_.message();
}

TEST_F(ServerTest, KeepAliveGetAndHead) {
  Start();
  Client c(path_);
  c.Send(kGet);
  Answer a = c.Read();
  ASSERT_TRUE(a.ok);
  EXPECT_THAT(a.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(a.head, HasSubstr("\r\nCache-Control: no-store\r\n"));
  // Only the ending is compared, since the time itself changes with each run.
  EXPECT_THAT(a.head, HasSubstr(" GMT\r\n"));
  EXPECT_THAT(a.head, Not(HasSubstr("Connection: close")));
  EXPECT_THAT(a.body, StartsWith("{\"version\":\"1.6.0\""));
  EXPECT_EQ(a.body.back(), '\n');

  // HEAD and a GET sent together on the kept-alive connection: the HEAD
  // answer carries the length but no body, so the GET answer follows at once.
  c.Send("HEAD /v1/status HTTP/1.1\r\nHost: local\r\n\r\nPOST /v1/status?x=1 HTTP/1.1\r\nHost: local\r\n"
         "Content-Length: 3\r\n\r\nabc");
  Answer h = c.Read(/*head_only=*/true);
  ASSERT_TRUE(h.ok);
  EXPECT_THAT(h.head, HasSubstr("Content-Length: " + std::to_string(a.body.size()) + "\r\n"));
  Answer p = c.Read();
  ASSERT_TRUE(p.ok);
  EXPECT_THAT(p.head, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(p.head, HasSubstr("\r\nAllow: GET, HEAD\r\n"));
  EXPECT_EQ(p.body, "{\"error\":\"read-only API\"}\n");
  // The GET and the HEAD ran the handler; the POST was answered with 405 without reaching it.
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ServerTest, SilentClientIsCutAfterTheHeaderLimit) {
  Start();
  Client c(path_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(base::Duration::Seconds(30)));
  auto took = std::chrono::steady_clock::now() - t0;
  // The floor of 150 ms lies under the shortest limit set in SetUp, 200 ms. It shows that the
  // server waited instead of closing at once.
  EXPECT_GE(took, std::chrono::milliseconds(150));
}

TEST_F(ServerTest, SlowHeaderIsCut) {
  Start();
  Client c(path_);
  // The header is begun but its blank line never comes, so the 200 ms header limit has to end the
  // connection well within the second allowed.
  c.Send("GET /v1/status HTTP/1.1\r\n");
  EXPECT_TRUE(c.ClosedWithin(base::Duration::Seconds(1)));
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
  Start();
  Client c(path_);
  c.Send(kGet);
  ASSERT_TRUE(c.Read().ok);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(base::Duration::Seconds(2)));
  // The idle limit is 300 ms. The floor is a little lower because the server may start counting
  // before the client has read the answer and taken t0, yet it is above the 200 ms header limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

TEST_F(ServerTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The first request carries 20 * 1024 = 20480 bytes of padding, over the default header cap of
  // 16384.
  const Case cases[] = {
      {"20 KB header", "GET /v1/status HTTP/1.1\r\nHost: local\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"no Host in HTTP/1.1", "GET /v1/status HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"control byte in a header", "GET /v1/status HTTP/1.1\r\nHost: a\x01\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"folded header", "GET /v1/status HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths", "GET /v1/status HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/2", "GET /v1/status HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
  };
  Start();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a new connection, because a refusal ends the one it came on.
    Client c(path_);
    c.Send(tc.request);
    Answer a = c.Read();
    ASSERT_TRUE(a.ok);
    EXPECT_THAT(a.head, StartsWith(tc.status_line));
    EXPECT_THAT(a.head, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(c.ClosedWithin(base::Duration::Seconds(2)));
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, HeaderJustUnderTheCapIsServed) {
  Start();
  std::string req = "GET /v1/status HTTP/1.1\r\nHost: local\r\nX-Pad: ";
  // Pads the text to exactly 16000 bytes; the two line ends make it 16004, which is 380 under the
  // cap of 16384.
  req += std::string(16000 - req.size(), 'a') + "\r\n\r\n";
  Client c(path_);
  c.Send(req);
  Answer a = c.Read();
  ASSERT_TRUE(a.ok);
  EXPECT_THAT(a.head, StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, ConnectionCloseAndHttp10) {
  Start();
  {
    Client c(path_);
    // HTTP/1.1 keeps the connection unless the request asks for a close.
    c.Send("GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Answer a = c.Read();
    EXPECT_THAT(a.head, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(c.ClosedWithin(base::Duration::Seconds(1)));
  }
  {
    Client c(path_);
    // HTTP/1.0 is the reverse: the connection stays open only on request, and a 404 does not
    // change that. No Host field is needed here.
    c.Send("GET /v1/other HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Answer a = c.Read();
    EXPECT_THAT(a.head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(a.head, HasSubstr("Connection: keep-alive\r\n"));
    // Sent on the same connection, which the previous answer kept open. Without the keep-alive
    // field this answer is the last.
    c.Send("GET /v1/status HTTP/1.0\r\n\r\n");
    EXPECT_THAT(c.Read().head, HasSubstr("Connection: close\r\n"));
  }
}

// How long a fresh client waits for its answer.
std::chrono::steady_clock::duration TimeToAnswer(const std::string& path, Answer* out) {
  // Started before the dial, so time spent waiting to be accepted counts too.
  auto t0 = std::chrono::steady_clock::now();
  Client c(path);
  c.Send(kGet);
  *out = c.Read();
  return std::chrono::steady_clock::now() - t0;
}

TEST_F(ServerTest, FullSetOfWaitingClientsDoesNotLockOutANewOne) {
  struct Case {
    const char* name;
    std::string sent;  // what each holder sends before it waits
    bool answered;     // whether the holder reads an answer first
    bool in_order = true;  // whether the holders' age is their order
  };
  const Case cases[] = {
      {"idle keep-alives", std::string(kGet), true},
      {"silent connections", "", false},
      {"half-sent headers", "GET /v1/status HTTP/1.1\r\n", false},
      // Far more answers than the socket buffers: the server is left
      // writing to a client that does not read.
      {"pipelined requests, answers unread", [] {
         // 1500 requests of 40 bytes each make 60000 bytes, handed over in one write.
         std::string many;
         for (int i = 0; i < 1500; ++i) many += kGet;
         return many;
       }(), false, false},
  };
  // The real limits: a held slot would otherwise last 5 s or 60 s, past the
  // client's 3 s.
  limits_ = ServerLimits{};
  Start();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Made anew for each case; the connections of the case before are closed when its vector goes
    // out of scope.
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < limits_.MaxConnections; ++i) {
      holders.push_back(std::make_unique<Client>(path_));
      if (!tc.sent.empty()) holders.back()->Send(tc.sent);
      if (tc.answered) {
        ASSERT_TRUE(holders.back()->Read().ok);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a clear order of age
    }
    Answer a;
    EXPECT_LT(TimeToAnswer(path_, &a), std::chrono::seconds(3));  // within a client's own limit
    ASSERT_TRUE(a.ok);
    EXPECT_THAT(a.head, StartsWith("HTTP/1.1 200 OK\r\n"));
    // Holders that leave answers unread begin to hold up the server at no known moment, so
    // connection order does not tell which has waited longest.
    if (!tc.in_order) continue;
    // The slot came from the holder that had waited the longest; the
    // youngest keeps its connection.
    EXPECT_TRUE(holders.front()->ClosedWithin(base::Duration::Milliseconds(500)));
    // False means that 50 ms passed with the connection still open.
    EXPECT_FALSE(holders.back()->ClosedWithin(base::Duration::Milliseconds(50)));
  }
}

TEST_F(ServerTest, RenewedIdleConnectionsDoNotLockOutANewOne) {
  limits_ = ServerLimits{};
  Start();
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < limits_.MaxConnections; ++i) {
    holders.push_back(std::make_unique<Client>(path_));
    holders.back()->Send(kGet);
    ASSERT_TRUE(holders.back()->Read().ok);
  }
  // The holders renew their keep-alives over and over, and come back at once
  // when they lose their slot.
  std::atomic<bool> stop{false};
  // Lets the test see the other thread's progress; a reconnect counts as a renewal too.
  std::atomic<int> renewals{0};
  std::thread renew([&] {
    while (!stop) {
      for (auto& h : holders) {
        // A failed send or read means that the slot was lost. The new connection stays silent
        // until the next round reaches it.
        if (!h->TrySend(kGet) || !h->Read().ok) h = std::make_unique<Client>(path_);
        ++renewals;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    // A full round of renewals before each try.
    for (int target = renewals + limits_.MaxConnections; renewals < target;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Answer a;
    EXPECT_LT(TimeToAnswer(path_, &a), std::chrono::seconds(3));  // within a client's own limit
    EXPECT_TRUE(a.ok);
  }
  // Noticed only after the current round through the holders; the join must come before holders
  // and the counters go out of scope.
  stop = true;
  renew.join();
}

TEST_F(ServerTest, ClientWaitsOnlyWhileEverySlotRunsTheHandler) {
  limits_.MaxConnections = 1;
  // Long enough that the first client's close at the end can only come from giving up its slot,
  // not from idling.
  limits_.IdleTimeout = base::Duration::Seconds(5);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  gate_ = [&] {
    // Only the first call waits; the second client's request passes straight through.
    if (!entered.exchange(true)) released.wait();
  };
  Start();
  Client first(path_);
  first.Send(kGet);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first request is inside the handler by now, so the only slot is surely taken.
  Client second(path_);
  second.Send(kGet);
  // The only slot is running the handler: the second gets nothing yet.
  EXPECT_FALSE(second.ClosedWithin(base::Duration::Milliseconds(150)));
  // ClosedWithin keeps whatever arrives, so an empty buffer shows that no byte was sent. The 150
  // ms wait also has to stay under the 400 ms WriteTimeout, which is running for the first
  // request.
  EXPECT_TRUE(second.pending().empty());
  release.set_value();
  // The first gets its answer, then, idle, gives its slot to the second.
  ASSERT_TRUE(first.Read().ok);
  Answer a = second.Read();
  ASSERT_TRUE(a.ok);
  EXPECT_THAT(a.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(first.ClosedWithin(base::Duration::Milliseconds(500)));
}

TEST_F(ServerTest, CancelEndsServeWithoutErrorAndClosesConnections) {
  // Far above the 15 s allowed below, so a quick end must come from the cancel.
  limits_.IdleTimeout = base::Duration::Seconds(30);
  Start();
  Client c(path_);
  c.Send(kGet);
  ASSERT_TRUE(c.Read().ok);
  auto t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));  // not the idle time-out
  EXPECT_FALSE(serve_err_) << serve_err_.message();
  EXPECT_TRUE(c.ClosedWithin(base::Duration::Seconds(1)));
  // Closing the listener takes the socket's path away as well.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ServerTest, ListenerClosedByOthersIsAnError) {
  Start();
  listener_->Close();
  // Joined directly, since Stop would cancel ctx, and a cancelled Serve returns no error.
  // TearDown's Stop then finds nothing to join.
  thread_.join();
  EXPECT_TRUE(serve_err_);
}

}  // namespace
}  // namespace cwent::localapi
