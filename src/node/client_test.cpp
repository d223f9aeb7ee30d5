/*
 * Runs the control client against a real HTTP server, a Python script started once for the suite,
 * and compares what the server received with what the client returned. A test queues answers with
 * Queue or QueueBody, makes its calls, and fetches the record with Requests, which also empties
 * it. SetUp clears both lists, so that tests do not see each other's leftovers. The helpers' own
 * requests travel over the same shared transport as the client under test, which matters where
 * connections are compared. Tests outside the ClientTest fixture do without the server.
 */
#include "node/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/http.h"

namespace cwent::node {
namespace {

using ::testing::HasSubstr;

// A canned-answer HTTP/1.1 server on 127.0.0.1. POST /_next queues one answer
// {status, reason, headers, prefix, fill, count, suffix, delay}; every other
// request takes the next answer (default: 200 "{}") and is recorded with the
// client's port; GET /_requests returns and clears the record; /_reset clears
// both.
constexpr char kServer[] = R"PY(
import http.server, json, sys, threading, time
answers, requests, lock = [], [], threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, reason, data, headers):
        self.send_response(code, reason)
        for k, v in headers.items(): self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        try:
            if self.path == "/_next":
                with lock: answers.append(json.loads(body))
                return self.reply(200, None, b"", {})
            if self.path == "/_requests":
                with lock:
                    data = json.dumps(requests).encode(); requests.clear()
                return self.reply(200, None, data, {})
            if self.path == "/_reset":
                with lock: answers.clear(); requests.clear()
                return self.reply(200, None, b"", {})
            with lock:
                requests.append({"method": self.command, "path": self.path, "port": self.client_address[1],
                                 "headers": [[k, v] for k, v in self.headers.items()],
                                 "body": body.decode("latin-1")})
                a = answers.pop(0) if answers else {}
            time.sleep(a.get("delay", 0))
            data = (a.get("prefix", "") + a.get("fill", "") * a.get("count", 0) + a.get("suffix", "{}" if not a else "")).encode("latin-1")
            self.reply(a.get("status", 200), a.get("reason"), data, a.get("headers", {}))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
    do_GET = do_POST = do_PUT = do_DELETE = any
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
with open(sys.argv[1] + ".tmp", "w") as f: f.write(str(srv.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.serve_forever()
)PY";

// One queued answer. Its body is prefix, then fill repeated count times, then suffix, so a body of
// several megabytes reaches the script as a few bytes of JSON. An answer left at its defaults has
// an empty body, unlike the "{}" the script sends when nothing is queued.
struct Answer {
  int status = 200;
  std::string reason;  // default phrase when empty
  std::string prefix, fill, suffix;
  int count = 0;
  // In seconds; the script records the request first and sleeps afterwards.
  double delay = 0;
  // Becomes a JSON object in Queue, so a name given twice keeps its last value.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request as the server recorded it. The port is the client's end of the connection, so
// requests with equal ports came over the same connection.
struct Seen {
  // The script decodes the body as Latin-1, so a byte from 0x80 up would come back as two bytes of
  // UTF-8; the bodies compared here are ASCII.
  std::string method, path, body;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of a header sent under exactly this name; "<absent>" if none.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  // Ignores case, so that a check for a header's absence cannot pass merely because the header was
  // sent in another spelling.
  bool HasHeaderFold(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); })) {
        return true;
      }
    }
    return false;
  }
};

// Holds one server process for the whole suite, run by base::Run on its own thread. The state is
// in static pointers, because SetUpTestSuite and TearDownTestSuite are static and each test gets a
// fresh fixture object. base_ stays null until the server has published its port.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock reading keeps runs apart: a port file left by another run would lead the tests to
    // the wrong server.
    dir_ = new std::string(::testing::TempDir() + "/cwent_client_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // A base::Error tests true when it holds an error, so ASSERT_FALSE means success here and in
    // the tests below.
    ASSERT_FALSE(base::MkdirAll(*dir_, 0700));
    std::string port_file = *dir_ + "/port";
    (void)base::RemoveFile(port_file);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = new base::CancelFunc(cancel);
    // The script serves until it is stopped, so Run needs a thread of its own for the set-up to go
    // on. The captures are copies, because SetUpTestSuite returns while the thread still runs.
    server_ = new std::thread([ctx = ctx, port_file] {
      base::ProcessOptions opts;
      opts.argv = {"/usr/bin/python3", "-c", kServer, port_file};
      opts.ctx = ctx;
      (void)base::Run(opts);
    });
    // Up to 200 tries 50 ms apart, about 10 s in all. The script writes the port under a temporary
    // name and then renames the file, so a file that can be read already holds the whole number.
    for (int i = 0; i < 200; ++i) {
      auto port = base::ReadFileNoFollow(port_file);
      if (port.ok()) {
        base_ = new std::string("http://127.0.0.1:" + *port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "test server did not start";
  }
  // The order matters: cancelling ends the script and lets Run return, join waits for that, and
  // only then are the files and pointers released. Destroying a std::thread that has not been
  // joined would terminate the program.
  static void TearDownTestSuite() {
    (*stop_)();
    server_->join();
    (void)base::RemoveFile(*dir_ + "/port");
    (void)base::RemoveFile(*dir_);
    delete server_;
    delete stop_;
    delete base_;
    delete dir_;
  }

  void SetUp() override {
    // Comes first because Control dereferences base_, which is null if the server did not start.
    ASSERT_NE(base_, nullptr);
    Control("POST", "/_reset", "");
  }

  // Talks to the script through the transport directly, so the test's own traffic does not depend
  // on the Client under test. The "/_" paths it is used for are not recorded. A failed exchange
  // marks the test as failed and gives an empty response.
  static platform::HttpResponse Control(const std::string& method, const std::string& path, std::string body) {
    platform::HttpRequest req;
    req.method = method;
    req.url = *base_ + path;
    req.body = std::move(body);
    req.timeout = base::Duration::Seconds(10);
    req.max_body = 64 << 20;
    auto r = platform::DefaultHttpTransport().RoundTrip(base::Context::Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : platform::HttpResponse{};
  }

  // Answers are taken in the order queued, one for each recorded request, so an unforeseen request
  // would use up the answer meant for the next one.
  static void Queue(const Answer& a) {
    nlohmann::json j = {{"status", a.status}, {"prefix", a.prefix}, {"fill", a.fill},   {"count", a.count},
                        {"suffix", a.suffix}, {"delay", a.delay},   {"headers", nlohmann::json::object()}};
    // Without the key the script passes None, for which Python puts in its standard phrase, such
    // as "Not Found" for 404. An empty string would be sent as an empty phrase.
    if (!a.reason.empty()) j["reason"] = a.reason;
    for (const auto& [k, v] : a.headers) j["headers"][k] = v;
    Control("POST", "/_next", j.dump());
  }
  static void QueueBody(int status, const std::string& body) {
    Answer a;
    a.status = status;
    a.suffix = body;
    Queue(a);
  }

  // Fetching clears the server's record, so each call returns just the requests since the one
  // before. The tests rely on this to count requests case by case.
  static std::vector<Seen> Requests() {
    auto resp = Control("GET", "/_requests", "");
    std::vector<Seen> out;
    for (const auto& r : nlohmann::json::parse(resp.body)) {
      Seen s;
      s.method = r["method"];
      s.path = r["path"];
      s.body = r["body"];
      s.port = r["port"];
      for (const auto& h : r["headers"]) s.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(s));
    }
    return out;
  }

  static Client C() { return NewClient(*base_); }

  static std::string* dir_;
  static std::string* base_;
  static base::CancelFunc* stop_;
  static std::thread* server_;
};

std::string* ClientTest::dir_ = nullptr;
std::string* ClientTest::base_ = nullptr;
base::CancelFunc* ClientTest::stop_ = nullptr;
std::thread* ClientTest::server_ = nullptr;

TEST(NewClientTest, TrimsEveryTrailingSlashOnly) {
  EXPECT_EQ(NewClient("http://c.example///").BaseURL, "http://c.example");
  EXPECT_EQ(NewClient("http://c.example/api/").BaseURL, "http://c.example/api");
  EXPECT_EQ(NewClient("http://c.example").BaseURL, "http://c.example");
  // The trimming loop must test for the empty text before it looks at the last character.
  EXPECT_EQ(NewClient("").BaseURL, "");
  Client c = NewClient("http://c.example");
  EXPECT_EQ(c.HTTP.Timeout, base::Duration::Seconds(10));
  // Equal addresses show that the client is on the process-wide transport and not on one of its
  // own.
  EXPECT_EQ(c.HTTP.Transport, &platform::DefaultHttpTransport());
}

TEST(HelpersTest, CanonicalHeaderKeys) {
  // "a--b-" has an empty word between its dashes and another at its end, and both must be
  // harmless. In "x_y" the underscore is a valid token character but does not start a new word.
  const std::pair<const char*, const char*> cases[] = {
      {"x-cwent-enroll-token", "X-Cwent-Enroll-Token"},
      {"CONTENT-TYPE", "Content-Type"},
      {"authorization", "Authorization"},
      {"a--b-", "A--B-"},
      {"x_y", "X_y"},
      {"bad name", "bad name"},  // not a token: left for the transport to refuse
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// The two expectations differ only in the case with ":", "@", "&", "=", "+" and "$", which may
// stand in a path segment but are encoded in a query component. A percent sign is itself encoded,
// so text that is already escaped would be escaped a second time.
TEST(HelpersTest, Escaping) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"n1", "n1", "n1"},
      {"odd net/x", "odd%20net%2Fx", "odd%20net%2Fx"},
      {"a b/c?d;e,f:g@h&i=j+k$~._-", "a%20b%2Fc%3Fd%3Be%2Cf:g@h&i=j+k$~._-", "a%20b%2Fc%3Fd%3Be%2Cf%3Ag%40h%26i%3Dj%2Bk%24~._-"},
      {"100%#", "100%25%23", "100%25%23"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},  // e acute, byte by byte
      {"a..b", "a..b", "a..b"},
      {"\\x\"", "%5Cx%22", "%5Cx%22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(HelpersTest, IDRule) {
  // Exactly at the limit of 256 bytes, so it is accepted; the last check adds one byte and is
  // refused.
  const std::string longest(kMaxIDBytes, 'x');
  for (std::string ok : {std::string("a"), std::string("node_1-X"), std::string("odd id/1"), std::string("a.b"),
                         std::string("..."), std::string(".a"), std::string("\xc3\xa9"), std::string("?&=#%"), longest}) {
    EXPECT_FALSE(ValidateNodeID(ok)) << ok;
    EXPECT_FALSE(ValidateNetworkID(ok)) << ok;
  }
  // The length given for the "nul" case is needed: built from the literal alone, the string would
  // stop at the zero byte and be the valid ID "nul".
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a\nb"),
                          std::string("tab\there"), std::string("nul\0", 4), std::string("del\x7f")}) {
    EXPECT_EQ(ValidateNodeID(bad).message(), base::Sprintf("invalid node ID %q", bad));
    EXPECT_EQ(ValidateNetworkID(bad).message(), base::Sprintf("invalid network ID %q", bad));
  }
  // Only the first 40 bytes are quoted, which keeps the message short however long the ID is.
  EXPECT_EQ(ValidateNodeID(longest + "y").message(),
            "invalid node ID \"" + std::string(40, 'x') + "\"...: longer than 256 bytes");
}

// Each case queues one answer, makes one call and compares the recorded request with the expected
// one. The server notes the path as it came over the wire, still escaped, so the escaping itself
// is compared. The answers hold just enough for decoding to succeed; the null in the peers case
// must pass as a list.
TEST_F(ClientTest, EachRequestHasItsMethodPathBodyAndHeaders) {
  Client c = C();
  model::AdvertiseRoutesRequest adv{"net-1", {}, true};
  // Of the two empty members only peers appears in the expected body; the other is left out.
  model::StatusReport report{"1.6.0", "linux", {}, {}};
  model::PublishEndpointsRequest eps{{{"1.2.3.4:5", "reflexive"}}, "eim"};

  struct Case {
    const char* name;
    // A closure, so that the call runs inside the loop, after its answer has been queued.
    std::function<base::Error()> call;
    const char* method;
    const char* path;
    const char* body;  // nullptr: no body sent
    const char* answer;
  };
  // Also applied to results that succeeded; their error() must then test false, which the loop
  // relies on.
  auto err_of = [](const auto& r) { return r.error(); };
  const Case cases[] = {
      {"heartbeat", [&] { return c.Heartbeat("n1", "tok"); }, "POST", "/v1/nodes/n1/heartbeat", "{}", ""},
      {"memberships", [&] { return err_of(c.Memberships("n1", "tok")); }, "GET", "/v1/nodes/n1/memberships",
       nullptr, "[]"},
      {"peers", [&] { return err_of(c.Peers("net-1", "n_1", "tok")); }, "GET",
       "/v1/networks/net-1/peers?node_id=n_1", nullptr, "null"},
      {"node routes", [&] { return err_of(c.NodeRoutes("n1", "tok")); }, "GET", "/v1/nodes/n1/routes", nullptr,
       "[]"},
      {"advertise routes", [&] { return err_of(c.AdvertiseRoutes("n1", "tok", adv)); }, "PUT",
       "/v1/nodes/n1/routes", R"({"network_id":"net-1","routes":[],"nat":true})", "[]"},
      {"put status", [&] { return c.PutStatus("n1", "tok", report); }, "PUT", "/v1/nodes/n1/status",
       R"({"version":"1.6.0","os":"linux","peers":[]})", ""},
      {"publish wireguard", [&] { return c.PublishWireGuard("n1", "tok", "k=", ""); }, "POST",
       "/v1/nodes/n1/wireguard", R"({"public_key":"k=","endpoint":""})", ""},
      {"publish endpoints", [&] { return c.PublishEndpoints("n1", "tok", eps); }, "PUT", "/v1/nodes/n1/endpoints",
       R"({"candidates":[{"addr":"1.2.3.4:5","kind":"reflexive"}],"nat":"eim"})", ""},
      {"relay", [&] { return err_of(c.Relay("n1", "tok")); }, "GET", "/v1/nodes/n1/relay", nullptr, "{}"},
      {"relay ticket", [&] { return err_of(c.RelayTicket("n1", "tok")); }, "POST", "/v1/nodes/n1/relay-ticket",
       "{}", "{}"},
      {"watch", [&] { return err_of(c.Watch("net-1", "n1", "tok", 7, base::Duration::Seconds(25))); }, "GET",
       "/v1/networks/net-1/watch?node_id=n1&since=7&wait=25", nullptr, R"({"version":8})"},
      // Any ID but the few refused goes out as one escaped segment or query
      // component.
      {"odd node ID", [&] { return c.Heartbeat("odd id/1", "tok"); }, "POST", "/v1/nodes/odd%20id%2F1/heartbeat",
       "{}", ""},
      {"node ID with URL syntax", [&] { return err_of(c.Memberships("a?b#c", "tok")); }, "GET",
       "/v1/nodes/a%3Fb%23c/memberships", nullptr, "[]"},
      {"odd network and node IDs", [&] { return err_of(c.Peers("odd net/x", "odd id/1", "tok")); }, "GET",
       "/v1/networks/odd%20net%2Fx/peers?node_id=odd%20id%2F1", nullptr, "[]"},
      {"node ID with a query", [&] { return err_of(c.Peers("w", "n&since=9", "tok")); }, "GET",
       "/v1/networks/w/peers?node_id=n%26since%3D9", nullptr, "[]"},
      {"odd watch", [&] { return err_of(c.Watch("odd net/x", "n+1", "tok", 3, base::Duration::Seconds(2))); }, "GET",
       "/v1/networks/odd%20net%2Fx/watch?node_id=n%2B1&since=3&wait=2", nullptr, R"({"version":4})"},
      {"node ID with a slash", [&] { return err_of(c.RelayTicket("../admin", "tok")); }, "POST",
       "/v1/nodes/..%2Fadmin/relay-ticket", "{}", "{}"},
  };
  for (const Case& tc : cases) {
    QueueBody(200, tc.answer);
    base::Error err = tc.call();
    EXPECT_FALSE(err) << tc.name << ": " << err.message();
    auto seen = Requests();
    // An extra or repeated request would show here, and reading the record has emptied it for the
    // next case.
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].method, tc.method) << tc.name;
    EXPECT_EQ(seen[0].path, tc.path) << tc.name;
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok") << tc.name;
    if (tc.body) {
      EXPECT_EQ(seen[0].body, tc.body) << tc.name;
      EXPECT_EQ(seen[0].Header("Content-Type"), "application/json") << tc.name;
    } else {
      EXPECT_EQ(seen[0].body, "") << tc.name;
      EXPECT_FALSE(seen[0].HasHeaderFold("Content-Type")) << tc.name;
    }
  }
}

TEST_F(ClientTest, AnswersAreDecoded) {
  Client c = C();
  // Holds two things that must be passed over: the unknown key "x" and the text after the first
  // JSON value.
  QueueBody(200, R"([{"node_id":"p1","address":"10.0.0.2","wireguard_public_key":"w=","x":1}] trailing)");
  auto peers = c.Peers("w", "n", "t");
  ASSERT_TRUE(peers.ok()) << peers.error().message();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].wireguard_public_key, "w=");

  // The largest 64-bit value has to arrive exactly; a detour through double would round it up to
  // 2^64.
  QueueBody(200, R"({"version":18446744073709551615})");
  auto v = c.Watch("w", "n", "t", 0, base::Duration::Seconds(1));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, UINT64_MAX);

  // An empty list of targets must stay distinct from a missing one, hence the two checks below.
  QueueBody(200, R"({"ticket":"tk","session_key":"s","targets":[]})");
  auto ticket = c.RelayTicket("n", "t");
  ASSERT_TRUE(ticket.ok());
  ASSERT_TRUE(ticket->targets.has_value());
  EXPECT_TRUE(ticket->targets->empty());

  // A number where text is expected fails the whole call, and the message names the key.
  QueueBody(200, R"({"endpoint":5})");
  auto relay = c.Relay("n", "t");
  ASSERT_FALSE(relay.ok());
  EXPECT_THAT(relay.error().message(), HasSubstr(R"(cannot read key "endpoint")"));

  QueueBody(200, "");
  auto empty = c.Memberships("n", "t");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "EOF");

  QueueBody(204, "");
  EXPECT_FALSE(c.Relay("n", "t").ok());  // 2xx without a value for a record
}

TEST_F(ClientTest, BaseURLPathPrefixAndTrailingSlashes) {
  // Both trailing slashes go but the inner path stays, so "/api/ctl" and "/v1/nodes/n1/heartbeat"
  // meet at a single slash.
  Client c = NewClient(*base_ + "/api/ctl//");
  ASSERT_FALSE(c.Heartbeat("n1", "t"));
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/ctl/v1/nodes/n1/heartbeat");
}

TEST_F(ClientTest, DoContextHeaders) {
  Client c = C();
  // Spelled in lower and upper case on purpose: Seen::Header compares exactly, so the checks below
  // pass only if the names were sent in canonical form.
  Client::Headers headers = {{"x-cwent-enroll-token", "e1"}, {"AUTHORIZATION", "Bearer z"}};
  base::Error err = c.doContext(
      base::Context::Background(), "POST", "/v1/enroll?x=1", headers,
      [](base::JsonWriter& w) { w.BeginObject().String("a", "<b>").EndObject(); }, nullptr);
  ASSERT_FALSE(err) << err.message();
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/enroll?x=1");
  EXPECT_EQ(seen[0].Header("X-Cwent-Enroll-Token"), "e1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer z");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":"\u003cb\u003e"})");

  // A body that cannot be encoded is refused before anything is sent.
  err = c.doContext(
      base::Context::Background(), "POST", "/x", {}, [](base::JsonWriter& w) { w.Number(std::nan("")); }, nullptr);
  // JSON has no form for NaN, so the encoding fails and doContext returns before it reaches the
  // transport.
  EXPECT_TRUE(err);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ClientTest, BadInputIsRefusedBeforeAnyRequest) {
  Client c = C();
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  // The calls are made while this table is built, before the loop starts. No answer is queued, so
  // a request that got through would receive the default "{}" and show in the record checked at
  // the end.
  const Case cases[] = {
      {"node ID that is a path step", c.Heartbeat("..", "t"), R"(invalid node ID "..")"},
      {"empty node ID", c.Relay("", "t").error(), R"(invalid node ID "")"},
      {"network ID with a line feed", c.Peers("w\nx", "n", "t").error(), R"(invalid network ID "w\nx")"},
      {"node ID in a query", c.Peers("w", ".", "t").error(), R"(invalid node ID ".")"},
      {"watch network ID", c.Watch(".", "n", "t", 0, base::Duration::Seconds(1)).error(),
       R"(invalid network ID ".")"},
      {"watch node ID", c.Watch("w", std::string(300, 'n'), "t", 0, base::Duration::Seconds(1)).error(),
       "longer than 256 bytes"},
      {"token with a line feed", c.Heartbeat("n", "secret\r\nX-Evil: 1"), "control character"},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(tc.err) << tc.name;
    EXPECT_THAT(tc.err.message(), HasSubstr(tc.want)) << tc.name;
    // Only the last case contains the word, in its token. The message may name the problem but
    // must not repeat the token.
    EXPECT_THAT(tc.err.message(), ::testing::Not(HasSubstr("secret"))) << tc.name;
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ClientTest, StatusErrors) {
  Client c = C();
  struct Case {
    const char* name;
    Answer answer;
    int code;
    std::string status;
    size_t body_size;
    std::string message_prefix;
  };
  Answer empty404;
  empty404.status = 404;
  // Were the redirect followed, the second request would get the default 200 answer and Heartbeat
  // would report success.
  Answer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/v1/nodes/n/elsewhere"}};
  redirect.suffix = " moved \n";
  // The cap counts bytes before trimming: of the first 1048576 bytes two are the blank and the
  // line feed of the prefix, so 1048574 remain.
  Answer big;
  big.status = 500;
  big.reason = "Oops Custom";
  big.prefix = " \n";
  big.fill = "e";
  big.count = 2 << 20;
  Answer teapot;
  teapot.status = 418;
  teapot.suffix = "\t{\"error\":\"no\"}\r\n";

  const Case cases[] = {
      {"empty body ends in colon and blank", empty404, 404, "404 Not Found", 0, "control returned 404 Not Found: "},
      {"redirect is not followed", redirect, 302, "302 Found", 5, "control returned 302 Found: moved"},
      {"2 MiB body keeps its first MiB, trimmed", big, 500, "500 Oops Custom", (1 << 20) - 2,
       "control returned 500 Oops Custom: eee"},
      {"body trimmed", teapot, 418, "418 I'm a Teapot", 14, "control returned 418 I'm a Teapot: {\"error\":\"no\"}"},
  };
  for (const Case& tc : cases) {
    Queue(tc.answer);
    base::Error err = c.Heartbeat("n", "t");
    ASSERT_TRUE(err) << tc.name;
    const StatusError* se = err.As<StatusError>();
    ASSERT_NE(se, nullptr) << tc.name;
    EXPECT_EQ(se->Code, tc.code) << tc.name;
    EXPECT_EQ(se->Status, tc.status) << tc.name;
    EXPECT_EQ(se->Body.size(), tc.body_size) << tc.name;
    // Only the start is compared, since one of the bodies is about a mebibyte long; its length is
    // checked above.
    EXPECT_EQ(err.message().substr(0, tc.message_prefix.size()), tc.message_prefix) << tc.name;
    EXPECT_EQ(err.message(), se->Message()) << tc.name;
    EXPECT_EQ(Requests().size(), 1u) << tc.name;  // the redirect's target was never asked
  }
  // A wrapped StatusError is still found.
  QueueBody(404, "no such network");
  base::Error wrapped = base::Wrap("fetch peers", c.Peers("w", "n", "t").error());
  ASSERT_NE(wrapped.As<StatusError>(), nullptr);
  EXPECT_EQ(wrapped.As<StatusError>()->Code, 404);
  EXPECT_EQ(wrapped.message(), "fetch peers: control returned 404 Not Found: no such network");
}

TEST_F(ClientTest, SuccessfulAnswerSizeLimit) {
  Client c = C();
  // [{"name":"xxx..."}] of exactly the limit, then one byte more.
  const std::string prefix = R"([{"name":")";
  const std::string suffix = R"("}])";
  // The prefix has 10 bytes and the suffix 3, so the name takes 4194304 - 13 = 4194291 bytes and
  // the whole body is exactly at the limit.
  const int fill = static_cast<int>(kMaxAnswerBytes - prefix.size() - suffix.size());
  Answer exact;
  exact.prefix = prefix;
  exact.fill = "x";
  exact.count = fill;
  exact.suffix = suffix;
  Queue(exact);
  auto peers = c.Peers("w", "n", "t");
  ASSERT_TRUE(peers.ok()) << peers.error().message();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].name.size(), static_cast<size_t>(fill));

  // The same answer with one more byte, which shows that the limit itself is still allowed and
  // only what exceeds it fails.
  Answer over = exact;
  over.count = fill + 1;
  Queue(over);
  peers = c.Peers("w", "n", "t");
  ASSERT_FALSE(peers.ok());
  EXPECT_EQ(peers.error().message(), "the control's answer to GET /v1/networks/w/peers?node_id=n is larger than 4 MiB");
}

TEST_F(ClientTest, NoRecordExpectedAcceptsAnyBody) {
  Client c = C();
  // Heartbeat passes no reader, so the body is not parsed and its content does not matter.
  QueueBody(200, "this is not JSON");
  EXPECT_FALSE(c.Heartbeat("n", "t"));
  Answer huge;
  huge.status = 202;
  huge.fill = "z";
  // Twice kMaxAnswerBytes. Without a reader doContext returns success before it looks at the
  // truncation mark.
  huge.count = 8 << 20;
  Queue(huge);
  EXPECT_FALSE(c.PublishWireGuard("n", "t", "k", "1.2.3.4:5"));
  // The client still works afterwards.
  EXPECT_FALSE(c.Heartbeat("n", "t"));
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(ClientTest, WatchWaitSecondsAndItsOwnTimeOut) {
  Client c = C();
  // Shorter than the server's delay of 1.2 s, so the heartbeat must time out. The watch replaces
  // this value in its own copy and has 1.9 s + 10 s, which is ample.
  c.HTTP.Timeout = base::Duration::Milliseconds(400);
  // The usual exchange time-out applies to ordinary requests...
  Answer slow;
  slow.delay = 1.2;
  slow.suffix = R"({"version":3})";
  Queue(slow);
  base::Error err = c.Heartbeat("n", "t");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(platform::kErrHttpTimeout)) << err.message();
  // ...but the watch runs on wait + 10 s, and sends the wait in whole seconds.
  Queue(slow);
  auto v = c.WatchContext(base::Context::Background(), "w", "n", "t", 2, base::Duration::Milliseconds(1900));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, 3u);
  auto seen = Requests();
  // The heartbeat that timed out counts too, because the server records a request before it
  // sleeps. The watch is therefore the second entry.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/networks/w/watch?node_id=n&since=2&wait=1");
}

TEST_F(ClientTest, WatchIsCancelledThroughTheContext) {
  Client c = C();
  Answer parked;
  // Far longer than the 200 ms before the cancellation, so an early return can only come from the
  // context and not from the answer.
  parked.delay = 5;
  Queue(parked);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A jthread joins when it goes out of scope, so an assertion that leaves the test early does not
  // destroy a running thread.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto v = c.WatchContext(ctx, "w", "n", "t", 0, base::Duration::Seconds(25));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v.ok());
  // Cancelling has its own error, distinct from the time-out, which would be 35 s here.
  EXPECT_TRUE(v.error().Is(base::kErrCanceled)) << v.error().message();
  // The bound is the full 5 s and not something near 200 ms, which leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::duration<double>(parked.delay));  // before the parked answer
}

TEST_F(ClientTest, CloseIdleConnectionsReachesEveryClient) {
  Client a = C();
  Client b = C();
  // Answers read to their end leave the connection in the pool.
  ASSERT_TRUE(a.Relay("n", "t").ok());
  ASSERT_TRUE(b.Relay("n", "t").ok());  // same pool: the kept-alive connection
  b.CloseIdleConnections();
  ASSERT_TRUE(a.Relay("n", "t").ok());  // a fresh connection
  // Read only after the three calls, because this request uses the same pool and would itself open
  // or reuse a connection between them.
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].port, seen[1].port);
  EXPECT_NE(seen[1].port, seen[2].port);
}

// Nothing is expected to listen on port 1 of the loopback address, so no status is received. The
// missing StatusError payload is how a caller tells a control that cannot be reached from one that
// answered with a refusal.
TEST(ClientTransportTest, NoConnectionIsATransportError) {
  Client c = NewClient("http://127.0.0.1:1");
  base::Error err = c.Heartbeat("n", "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<StatusError>(), nullptr);
}

}  // namespace
}  // namespace cwent::node
