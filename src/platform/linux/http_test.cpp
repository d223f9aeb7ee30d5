#include "platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace cwent::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::Contains;
using ::testing::Not;

struct SeenRequest {
  int conn = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

struct Reply {
  std::string raw;     // sent as is
  bool hang = false;   // send nothing, keep the connection open
};

// A tiny HTTP/1.1 server on 127.0.0.1 that answers each request with what the
// handler returns, keeps connections alive and records what it saw.
class TestServer {
 public:
  explicit TestServer(std::function<Reply(const SeenRequest&)> handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(listen_fd_);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(conn_fds_.size());
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Wait up to 2 s for the server to have seen n requests / n closed
  // connections.
  bool WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= n; });
  }
  bool WaitForClosed(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_ >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        close(fd);
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      int id = static_cast<int>(conn_fds_.size());
      conn_fds_.push_back(fd);
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, int id) {
    std::string buf;
    for (;;) {
      SeenRequest req;
      req.conn = id;
      if (!ReadRequest(fd, &buf, &req)) break;
      Reply reply = handler_(req);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      if (reply.hang) {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        break;
      }
      if (!WriteAll(fd, reply.raw)) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++closed_;
    }
    cv_.notify_all();
    // The descriptor stays open until the destructor so that its number is
    // not reused while shutdown() may still be called on it.
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  static bool ReadMore(int fd, std::string* buf) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool ReadRequest(int fd, std::string* buf, SeenRequest* req) {
    size_t end;
    while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buf)) return false;
    }
    std::string head = buf->substr(0, end);
    buf->erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    req->method = request_line.substr(0, sp1);
    req->target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req->headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    size_t length = 0;
    if (req->HasHeader("Content-Length")) length = std::stoul(req->Header("Content-Length"));
    while (buf->size() < length) {
      if (!ReadMore(fd, buf)) return false;
    }
    req->body = buf->substr(0, length);
    buf->erase(0, length);
    return true;
  }

  std::function<Reply(const SeenRequest&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> requests_;
  int closed_ = 0;
};

Reply Answer(const std::string& status_line, const std::string& body = "", const std::string& extra = "") {
  return Reply{status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body};
}

HttpRequest Get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.timeout = base::Duration::Seconds(10);
  return req;
}

TEST(HttpTransportTest, StatusLineKeptAsSent) {
  struct Case {
    std::string line;
    int code;
    std::string status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 299 Fine By Me", 299, "299 Fine By Me"},
      {"HTTP/1.1 503 service  unavailable", 503, "503 service  unavailable"},
      {"HTTP/1.1 204", 204, "204"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TestServer server([&](const SeenRequest&) {
      return c.code == 204 ? Reply{c.line + "\r\n\r\n"} : Answer(c.line, "hello", "X-Thing: a b\r\n");
    });
    HttpTransport transport;
    auto resp = transport.RoundTrip(base::Context::Background(), Get(server.Url("/x")));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->code, c.code);
    EXPECT_EQ(resp->status, c.status);
    if (c.code != 204) {
      EXPECT_EQ(resp->body, "hello");
      EXPECT_EQ(resp->Header("x-thing"), "a b");
      EXPECT_THAT(resp->headers, Contains(Pair("Content-Length", "5")));
    }
    EXPECT_FALSE(resp->truncated);
  }
}

TEST(HttpTransportTest, InterimAnswerIsSkipped) {
  TestServer server([](const SeenRequest&) {
    Reply r = Answer("HTTP/1.1 201 Created", "{}", "X-Final: yes\r\n");
    r.raw = "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" + r.raw;
    return r;
  });
  HttpTransport transport;
  auto resp = transport.RoundTrip(base::Context::Background(), Get(server.Url("/")));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->Header("X-Interim"), "");
  EXPECT_EQ(resp->Header("X-Final"), "yes");
  EXPECT_EQ(resp->body, "{}");
}

TEST(HttpTransportTest, RedirectIsReturnedNotFollowed) {
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    TestServer server([&](const SeenRequest& req) {
      if (req.target == "/elsewhere") return Answer("HTTP/1.1 200 OK", "followed");
      return Answer("HTTP/1.1 " + std::to_string(code) + " Moved", "see there", "Location: /elsewhere\r\n");
    });
    HttpTransport transport;
    HttpRequest req = Get(server.Url("/start"));
    req.method = "POST";
    req.body = "{}";
    auto resp = transport.RoundTrip(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->code, code);
    EXPECT_EQ(resp->Header("Location"), "/elsewhere");
    EXPECT_EQ(resp->body, "see there");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpTransportTest, BodyCap) {
  struct Case {
    std::string name;
    std::string status_line;
    bool chunked;
    size_t body_size;
    size_t max_body;
    std::optional<size_t> max_error_body;
    size_t want_size;
    bool want_truncated;
  };
  const Case cases[] = {
      {"exactly the cap", "HTTP/1.1 200 OK", false, 1000, 1000, {}, 1000, false},
      {"one byte over", "HTTP/1.1 200 OK", false, 1001, 1000, {}, 1000, true},
      {"far over", "HTTP/1.1 200 OK", false, 300000, 1000, {}, 1000, true},
      {"chunked exactly", "HTTP/1.1 200 OK", true, 1000, 1000, {}, 1000, false},
      {"chunked over", "HTTP/1.1 200 OK", true, 1001, 1000, {}, 1000, true},
      {"zero cap, empty body", "HTTP/1.1 200 OK", false, 0, 0, {}, 0, false},
      {"zero cap, one byte", "HTTP/1.1 200 OK", false, 1, 0, {}, 0, true},
      {"error cap applies to 500", "HTTP/1.1 500 Internal Server Error", false, 200, 1000, 100, 100, true},
      {"error cap not for 200", "HTTP/1.1 200 OK", false, 200, 1000, 100, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body_size, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    TestServer server([&](const SeenRequest&) {
      if (!c.chunked) return Answer(c.status_line, body);
      std::string raw = c.status_line + "\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 300) {
        size_t n = std::min<size_t>(300, body.size() - off);
        char size_line[32];
        snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        raw += size_line + body.substr(off, n) + "\r\n";
      }
      raw += "0\r\n\r\n";
      return Reply{raw};
    });
    HttpTransport transport;
    HttpRequest req = Get(server.Url("/big"));
    req.max_body = c.max_body;
    req.max_error_body = c.max_error_body;
    auto resp = transport.RoundTrip(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, body.substr(0, c.want_size));
    EXPECT_EQ(resp->truncated, c.want_truncated);
  }
}

TEST(HttpTransportTest, SkippedSuccessBody) {
  TestServer server([&](const SeenRequest& req) {
    if (req.target == "/empty") return Answer("HTTP/1.1 200 OK");
    if (req.target == "/error") return Answer("HTTP/1.1 409 Conflict", "already there");
    // Announces a body and never sends it: skipping must not wait for it.
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial"};
  });
  HttpTransport transport;
  auto run = [&](const std::string& path) {
    HttpRequest req = Get(server.Url(path));
    req.skip_success_body = true;
    req.timeout = base::Duration::Seconds(60);
    return transport.RoundTrip(base::Context::Background(), req);
  };

  auto start = std::chrono::steady_clock::now();
  auto resp = run("/endless");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not waiting for the body
  EXPECT_EQ(resp->code, 200);
  EXPECT_EQ(resp->body, "");

  // An error answer's body is still read.
  resp = run("/error");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "already there");

  // An announced empty body leaves the connection reusable.
  ASSERT_TRUE(run("/empty").ok());
  int before = server.connections();
  ASSERT_TRUE(run("/empty").ok());
  EXPECT_EQ(server.connections(), before);
}

TEST(HttpTransportTest, KeepAliveAndCloseIdleConnections) {
  TestServer server([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK", "ok"); });
  HttpTransport transport;
  for (int i = 0; i < 2; ++i) {
    auto resp = transport.RoundTrip(base::Context::Background(), Get(server.Url("/a")));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].conn, seen[1].conn);
  EXPECT_EQ(server.connections(), 1);

  transport.CloseIdleConnections();
  // The idle connection is really closed, not merely left unused.
  EXPECT_TRUE(server.WaitForClosed(1));

  auto resp = transport.RoundTrip(base::Context::Background(), Get(server.Url("/a")));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2].conn, seen[0].conn);
  EXPECT_EQ(server.connections(), 2);
}

// After an address change a kept-alive connection may lead nowhere: the
// server here never answers what comes on the first one after its first
// exchange. A reset abandons the exchange on it and sends it again at once on
// a fresh connection, long before its own time-out; the old connection is
// closed, and later exchanges use the new one.
TEST(HttpTransportTest, ResetSendsTheExchangeInFlightAgainOnAFreshConnection) {
  TestServer server([](const SeenRequest& r) {
    return r.conn == 0 && r.target != "/before" ? Reply{"", true} : Answer("HTTP/1.1 200 OK", "ok");
  });
  HttpTransport transport;
  ASSERT_TRUE(transport.RoundTrip(base::Context::Background(), Get(server.Url("/before"))).ok());
  HttpRequest req = Get(server.Url("/publish"));
  req.method = "POST";
  req.body = "{}";
  req.timeout = base::Duration::Seconds(120);
  base::Result<HttpResponse> got = base::Error::New("not sent");
  std::thread exchange([&] { got = transport.RoundTrip(base::Context::Background(), req); });
  ASSERT_TRUE(server.WaitForRequests(2));
  transport.ResetConnections();
  exchange.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body, "ok");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].conn, 0);
  EXPECT_EQ(seen[2].target, "/publish");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].conn, 1);
  EXPECT_TRUE(server.WaitForClosed(1));
  ASSERT_TRUE(transport.RoundTrip(base::Context::Background(), Get(server.Url("/after"))).ok());
  EXPECT_EQ(server.requests().back().conn, 1);
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpTransportTest, PoolSharedAcrossThreads) {
  TestServer server([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK", "ok"); });
  HttpTransport transport;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = transport.RoundTrip(base::Context::Background(), Get(server.Url("/p")));
        if (!resp.ok() || resp->body != "ok") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), 40u);
  // Four exchanges at a time need at most four connections, reused.
  EXPECT_LE(server.connections(), 4);
}

TEST(HttpTransportTest, ProxyFromEnvironmentExceptLoopback) {
  TestServer proxy([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK", "via proxy"); });
  TestServer direct([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK", "direct"); });
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* old = getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    unsetenv(name);
  }
  setenv("http_proxy", proxy.Url("").c_str(), 1);

  HttpTransport transport;
  auto via = transport.RoundTrip(base::Context::Background(), Get("http://control.invalid/v1/x?a=1"));
  auto local = transport.RoundTrip(base::Context::Background(), Get(direct.Url("/y")));

  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://control.invalid/v1/x?a=1");
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->body, "direct");
}

TEST(HttpTransportTest, DefaultTransportIsOneObject) {
  EXPECT_EQ(&DefaultHttpTransport(), &DefaultHttpTransport());
}

TEST(HttpTransportTest, TimeOut) {
  TestServer server([](const SeenRequest&) { return Reply{"", true}; });
  HttpTransport transport;
  HttpRequest req = Get(server.Url("/slow"));
  req.timeout = base::Duration::Milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto resp = transport.RoundTrip(base::Context::Background(), req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kErrHttpTimeout));
  EXPECT_THAT(resp.error().message(), HasSubstr("time-out after 300ms"));
  EXPECT_THAT(resp.error().message(), HasSubstr(server.Url("/slow")));
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(HttpTransportTest, CancellationAbortsBlockedExchange) {
  TestServer server([](const SeenRequest&) { return Reply{"", true}; });
  HttpTransport transport;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    server.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  HttpRequest req = Get(server.Url("/never"));
  req.timeout = base::Duration();  // none: only the cancellation ends it
  auto resp = transport.RoundTrip(ctx, req);
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ctx.Err()));
  EXPECT_TRUE(resp.error().Is(base::kErrCanceled));
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransportTest, DeadlineAndEarlierCancellation) {
  TestServer server([](const SeenRequest&) { return Reply{"", true}; });
  HttpTransport transport;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration::Milliseconds(200));
    auto resp = transport.RoundTrip(ctx, Get(server.Url("/d")));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(base::kErrDeadlineExceeded));
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto resp = transport.RoundTrip(ctx, Get(server.Url("/c")));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(base::kErrCanceled));
  }
}

TEST(HttpTransportTest, RequestAsSent) {
  TestServer server([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK"); });
  HttpTransport transport;

  HttpRequest post = Get(server.Url("/v1/nodes/n1/heartbeat?x=1&y=2"));
  post.method = "POST";
  post.body = std::string("{\"a\":1}\0z", 9);
  post.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"X-Empty", ""},
                  {"X-Tab", "a\tb"}};
  ASSERT_TRUE(transport.RoundTrip(base::Context::Background(), post).ok());

  HttpRequest put = Get(server.Url("/put"));
  put.method = "PUT";
  ASSERT_TRUE(transport.RoundTrip(base::Context::Background(), put).ok());

  HttpRequest get = Get(server.Url("/get"));
  ASSERT_TRUE(transport.RoundTrip(base::Context::Background(), get).ok());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/nodes/n1/heartbeat?x=1&y=2");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Length"), "9");
  EXPECT_TRUE(seen[0].HasHeader("X-Empty"));
  EXPECT_EQ(seen[0].Header("X-Tab"), "a\tb");
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
  EXPECT_EQ(seen[0].body, std::string("{\"a\":1}\0z", 9));

  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].Header("Content-Length"), "0");
  // curl's form default must not leak in when the caller set no type.
  EXPECT_FALSE(seen[1].HasHeader("Content-Type"));

  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_FALSE(seen[2].HasHeader("Content-Length"));
  EXPECT_FALSE(seen[2].HasHeader("Authorization"));
}

TEST(HttpTransportTest, BadRequestsRefusedBeforeSending) {
  TestServer server([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK"); });
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::string header_name;
    std::string header_value;
    std::string want;
  };
  const std::string url = server.Url("/x");
  const Case cases[] = {
      {"CRLF in value", "GET", url, "X-A", "v\r\nX-Injected: 1", "invalid value for header \"X-A\""},
      {"LF in value", "GET", url, "X-A", "v\nw", "invalid value for header"},
      {"NUL in value", "GET", url, "X-A", std::string("v\0w", 3), "invalid value for header"},
      {"DEL in value", "GET", url, "X-A", "v\x7f", "invalid value for header"},
      {"control byte in value", "GET", url, "X-A", "v\x01", "invalid value for header"},
      {"blank in name", "GET", url, "X A", "v", "invalid header name"},
      {"colon in name", "GET", url, "X:A", "v", "invalid header name"},
      {"empty name", "GET", url, "", "v", "invalid header name"},
      {"method with blank", "GET /x HTTP/1.1\r\n", url, "X-A", "v", "invalid HTTP method"},
      {"empty method", "", url, "X-A", "v", "invalid HTTP method"},
      {"file URL", "GET", "file:///etc/passwd", "X-A", "v", "unsupported URL"},
      {"blank in URL", "GET", url + " x", "X-A", "v", "invalid URL"},
      {"LF in URL", "GET", url + "\nx", "X-A", "v", "invalid URL"},
  };
  HttpTransport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Get(c.url);
    req.method = c.method;
    req.headers = {{c.header_name, c.header_value}};
    auto resp = transport.RoundTrip(base::Context::Background(), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().message(), HasSubstr(c.want));
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpTransportTest, SecretsStayOutOfErrors) {
  HttpTransport transport;
  HttpRequest req = Get("http://user:hunter2@127.0.0.1:1/x");
  req.headers = {{"Authorization", "Bearer s3cret\n"}};
  auto resp = transport.RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("hunter2")));

  req.headers.clear();
  resp = transport.RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(resp.error().message(), HasSubstr("user:xxxxx@127.0.0.1"));
}

TEST(HttpTransportTest, ConnectionRefused) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);

  HttpTransport transport;
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto resp = transport.RoundTrip(base::Context::Background(), Get(url));
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("GET \"" + url + "\": "));
  EXPECT_FALSE(resp.error().Is(kErrHttpTimeout));
}

}  // namespace
}  // namespace cwent::platform
