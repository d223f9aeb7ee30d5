/*
 * Calls the handler directly with hand-made requests, without a socket, and checks the code,
 * headers and body of each answer. Fixed supplies a constant document for the route table; the
 * other tests pass their own status function to force an error or to count calls.
 */
#include "localapi/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cwent::localapi {
namespace {

using ::testing::HasSubstr;

Response Call(const HttpHandler& h, const std::string& method, const std::string& path) {
  Request req;
  req.Method = method;
  req.Path = path;
  Response resp;
  h(req, resp);
  return resp;
}

// Only Version is set, and the table compares just the start of the document, so fields added
// later don't disturb it.
HttpHandler Fixed() {
  return Handler([]() -> base::Result<Status> {
    Status s;
    s.Version = "1.6.0";
    return s;
  });
}

TEST(HandlerTest, Routes) {
  struct Case {
    std::string method;
    std::string path;
    int code;
    std::string body_prefix;
  };
  const Case cases[] = {
      {"GET", "/v1/status", 200, "{\"version\":\"1.6.0\","},
      {"HEAD", "/v1/status", 200, "{\"version\":\"1.6.0\","},
      {"POST", "/v1/status", 405, "{\"error\":\"read-only API\"}\n"},
      {"PUT", "/v1/status", 405, "{\"error\":\"read-only API\"}\n"},
      {"DELETE", "/v1/status", 405, "{\"error\":\"read-only API\"}\n"},
      {"GET", "/v1/other", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/v1/status/", 404, "{\"error\":\"not found\"}\n"},
      {"POST", "/", 404, "{\"error\":\"not found\"}\n"},
  };
  HttpHandler h = Fixed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = Call(h, c.method, c.path);
    EXPECT_EQ(r.StatusCode, c.code);
    // For the error rows the prefix is the whole body with its line feed. Together with the check
    // that the first line feed is the last byte, this makes it an exact match.
    EXPECT_EQ(r.Body.substr(0, c.body_prefix.size()), c.body_prefix);
    ASSERT_FALSE(r.Body.empty());
    EXPECT_EQ(r.Body.back(), '\n');
    EXPECT_EQ(r.Body.find('\n'), r.Body.size() - 1);  // compact: one line
    bool allow = false;
    // Counters and not flags, so a header that was added twice fails as well as a missing one.
    int ct = 0, cc = 0;
    for (const auto& [k, v] : r.Headers) {
      if (k == "Allow") allow = v == "GET, HEAD";
      if (k == "Content-Type") ct += v == "application/json";
      if (k == "Cache-Control") cc += v == "no-store";
    }
    EXPECT_EQ(allow, c.code == 405);
    EXPECT_EQ(ct, 1);
    EXPECT_EQ(cc, 1);
  }
}

TEST(HandlerTest, StatusErrorIsClippedInto500) {
  // 400 characters go in; 300 and three dots must come out.
  HttpHandler h = Handler([]() -> base::Result<Status> { return base::Error::New(std::string(400, 'x')); });
  Response r = Call(h, "GET", "/v1/status");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Body, "{\"error\":\"" + std::string(300, 'x') + "...\"}\n");
}

TEST(HandlerTest, WrongMethodDoesNotMakeTheDocument) {
  int calls = 0;
  HttpHandler h = Handler([&]() -> base::Result<Status> {
    ++calls;
    return Status{};
  });
  // One request with a wrong method and one with a wrong path, both refused before the status
  // function runs. The GET after them proves that the counter does work.
  Call(h, "POST", "/v1/status");
  Call(h, "GET", "/nope");
  EXPECT_EQ(calls, 0);
  Call(h, "GET", "/v1/status");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace cwent::localapi
