/*
 * Runs the client against a scripted TinyServer on a real local socket and compares decoded
 * fields, exact error texts, elapsed time and connection counts. Most tests follow one path: a
 * script picks the reply for a request number, NewClient takes the server's path, and Ask makes
 * one call under a deadline. The server is declared before the client, so the client is destroyed
 * first and its idle connection goes before the server's threads are joined.
 */
#include "localapi/client.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "localapi/client_test_util.h"
#include "platform/local_api.h"

namespace cwent::localapi {
namespace {

using testing::HttpReply;
using testing::Reply;
using testing::TinyServer;

// Two details matter to the decoder: "reconcile" has no key for the last success, and the peer
// carries an unknown "extra" key. Decoding must leave the first at its zero value and pass over
// the second, so keep both when editing this text.
const char kDocument[] = R"({"version":"1.6.0","os":"linux","path_mode":"auto","dataplane":"kernel",)"
                         R"("started_at":"2024-05-01T10:00:00Z","generated_at":"2024-05-01T10:05:00.5Z","joined":true,)"
                         R"("node":{"id":"n1","name":"desk","control_url":"https://c.example"},)"
                         R"("networks":[{"id":"home","address":"100.64.0.2"}],)"
                         R"("reconcile":{"count":7,"last_at":"2024-05-01T10:04:50Z","last_error":"boom"},)"
                         R"("peers":[{"id":"p1","name":"nas","address":"100.64.0.3","role":"follower","selected":"direct",)"
                         R"("direct":{"ok":true,"rtt_ms":12.3,"loss_pct":0},"relay":{"ok":false,"rtt_ms":0,"loss_pct":100},)"
                         R"("reason":"r","updated_at":"2024-05-01T10:04:00Z","extra":1}]})";

// Cancels only after Status has returned, so the cancellation can't cut the exchange short. The
// error or document is held in st meanwhile.
base::Result<Status> Ask(Client& c, base::Duration timeout = kClientRequestTimeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto st = c.Status(ctx);
  cancel();
  return st;
}

TEST(LocalAPIClient, DecodesTheDocument) {
  TinyServer srv([](int) { return Reply{HttpReply("200 OK", kDocument)}; });
  Client c = NewClient(srv.path());
  auto st = Ask(c);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Version, "1.6.0");
  EXPECT_EQ(st->PathMode, "auto");
  EXPECT_EQ(st->GeneratedAt.FormatRFC3339Nano(), "2024-05-01T10:05:00.5Z");
  EXPECT_TRUE(st->Joined);
  ASSERT_TRUE(st->Node.has_value());
  EXPECT_EQ(st->Node->ControlURL, "https://c.example");
  ASSERT_EQ(st->Networks.size(), 1u);
  EXPECT_EQ(st->Networks[0].Address, "100.64.0.2");
  EXPECT_EQ(st->Reconcile.Count, 7u);
  // The document names no last success, so this must be the zero time and not a decode error.
  EXPECT_TRUE(st->Reconcile.LastOKAt.IsZero());
  EXPECT_EQ(st->Reconcile.LastError, "boom");
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].Role, "follower");
  EXPECT_TRUE(st->Peers[0].Direct.OK);
  EXPECT_DOUBLE_EQ(st->Peers[0].Direct.RTTMs, 12.3);
  EXPECT_DOUBLE_EQ(st->Peers[0].Relay.LossPct, 100);
  // The request names the resource and a fixed host.
  auto seen = srv.seen();
  // An assertion, because seen[0] below would be out of range if no request had been recorded.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], ::testing::StartsWith("GET /v1/status HTTP/1.1\r\nHost: "));
}

TEST(LocalAPIClient, FailuresBecomeOneError) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // "%s" stands for the socket path
  };
  // The 12 bytes before the x's and the 2 after them make this 4194304 + 14 = 4194318 bytes, just
  // past the limit. Cut to exactly 4194304 bytes it passes the size check but loses the closing
  // quote and brace, so that case must fail in the decoder with "unexpected EOF" and not with the
  // size error.
  const std::string big = R"({"version":")" + std::string(kMaxStatusBodyBytes, 'x') + R"("})";
  const Case cases[] = {
      {"405 with an error document", HttpReply("405 Method Not Allowed", R"({"error":"method not allowed"})"),
       "local API answered 405 Method Not Allowed: method not allowed"},
      {"500 without JSON", HttpReply("500 Internal Server Error", "oops"), "local API answered 500 Internal Server Error: "},
      {"body that is no JSON", HttpReply("200 OK", "nope"), "invalid character 'o' in literal null (expecting 'u')"},
      {"body past the limit", HttpReply("200 OK", big), "local API %s: the status document is larger than 4 MiB"},
      {"body past the limit, no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big,
       "local API %s: the status document is larger than 4 MiB"},
      {"body of exactly the limit, no length",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big.substr(0, kMaxStatusBodyBytes), "unexpected EOF"},
      {"wrong type", HttpReply("200 OK", R"({"joined":"yes"})"),
       R"(json: cannot read key "joined": expected boolean, got text)"},
      {"body shorter than announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server closes after every reply. Without a Content-Length the close is what marks the
    // end of the body, and with a length of 100 but only 11 bytes sent it is what shows the body
    // to be short; on an open connection both would wait for the time-out. The script may hold c
    // by reference because srv is destroyed, and its threads joined, within the same iteration.
    TinyServer srv([&](int) { return Reply{c.reply, true}; });
    Client client = NewClient(srv.path());
    auto st = Ask(client);
    ASSERT_FALSE(st.ok());
    std::string want = c.want;
    // The socket path is known only once the server exists, so it is filled in here. Only the
    // first "%s" is replaced, which is enough while a case has at most one.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, srv.path());
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(LocalAPIClient, NoSocketNamesThePathAndTheSystemError) {
  // The parent directory is missing too, so the dial itself fails and no server is needed.
  Client c = NewClient("/tmp/cwent-no-such-dir/node.sock");
  auto st = Ask(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "local API /tmp/cwent-no-such-dir/node.sock: dial unix /tmp/cwent-no-such-dir/node.sock: no such file "
            "or directory");
}

TEST(LocalAPIClient, OwnerCheckOnlyForTheDefaultPathByteForByte) {
  std::string def = platform::DefaultLocalAPIPath();
  EXPECT_TRUE(NewClient(def).checks_owner());
  std::string upper = def;
  upper[upper.size() - 8] = 'N';  // ".../Node.sock"
  EXPECT_FALSE(NewClient(upper).checks_owner());
  EXPECT_FALSE(NewClient(def + "/").checks_owner());
}

TEST(LocalAPIClient, SilentServerEndsWithTheContextDeadline) {
  TinyServer srv([](int) { return Reply{"", false, true}; });
  Client c = NewClient(srv.path());
  auto start = std::chrono::steady_clock::now();
  // 200 ms is far below the client's own 3 s, so the context must be what ends the wait. The error
  // text tells the two apart: "context deadline exceeded" here, "i/o timeout" when the client's
  // limit strikes.
  auto st = Ask(c, base::Duration::Milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), base::Sprintf("local API %s: context deadline exceeded", srv.path()));
  EXPECT_LT(took, std::chrono::seconds(3));  // before the client's own limit
}

TEST(LocalAPIClient, SilentServerEndsWithTheClientsOwnLimit) {
  TinyServer srv([](int) { return Reply{"", false, true}; });
  Client c = NewClient(srv.path());
  auto start = std::chrono::steady_clock::now();
  // Called directly and not through Ask, whose context would carry a deadline of its own.
  // Background has none, which leaves kClientRequestTimeout as the only limit.
  auto st = c.Status(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), base::Sprintf("local API %s: i/o timeout", srv.path()));
  // The limit is 3000 ms; 100 ms of slack below allows for timer rounding, and the wide upper
  // bound for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(LocalAPIClient, KeepsOneIdleConnectionAndRedialsWhenItWasClosed) {
  // Request 0 and 1 share a connection; the server closes after request 1,
  // so request 2 needs a new one.
  TinyServer srv([](int i) { return Reply{HttpReply("200 OK", kDocument), i == 1}; });
  Client c = NewClient(srv.path());
  for (int i = 0; i < 3; ++i) {
    auto st = Ask(c);
    ASSERT_TRUE(st.ok()) << i << ": " << st.error().message();
  }
  // Three calls must give exactly three requests: a higher count would mean that the redial sent
  // one twice. Requests 0 and 1 use the first connection and request 2 the second, hence two
  // connections.
  EXPECT_EQ(srv.requests(), 3);
  EXPECT_EQ(srv.connections(), 2);
}

TEST(LocalAPIClient, ClosedClientDialsAgain) {
  TinyServer srv([](int) { return Reply{HttpReply("200 OK", kDocument)}; });
  Client c = NewClient(srv.path());
  ASSERT_TRUE(Ask(c).ok());
  // The reply leaves the connection open, so without this call the second Ask would reuse it and
  // the count below would be 1.
  c.Close();
  ASSERT_TRUE(Ask(c).ok());
  EXPECT_EQ(srv.connections(), 2);
}

}  // namespace
}  // namespace cwent::localapi
