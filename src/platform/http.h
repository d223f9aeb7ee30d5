#pragma once

// The HTTP client under every control client: HTTP/1.1 with one process-wide
// pool of keep-alive connections, proxies from the standard environment
// variables (http_proxy, https_proxy, no_proxy; never for a loopback host),
// certificates verified against the system's trust store, redirects never
// followed.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cwent::platform {

// The cause of a RoundTrip error when the request's time-out ran out.
extern const base::Error kErrHttpTimeout;  // "time-out"

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  // Sent in this order, names as given. A name that is not an HTTP token, or a
  // value with a control byte (tab aside), refuses the request before anything
  // is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a Content-Length. POST, PUT and PATCH without a body send an
  // empty one.
  std::optional<std::string> body;
  // Limit for the whole exchange, connecting included; zero means none.
  base::Duration timeout;
  // At most this many bytes of the answer body are kept; the transfer stops
  // once one more byte has arrived (HttpResponse::truncated).
  size_t max_body = 4 << 20;
  // When set, the cap for answers outside 200..299 (an error body is
  // usually only shown).
  std::optional<size_t> max_error_body;
  // A 2xx answer's body is not read at all: the answer ends with its header
  // (an answer that announces an empty body still keeps its connection).
  bool skip_success_body = false;
};

struct HttpResponse {
  int code = 0;
  // The status line after the protocol: code, blank, reason phrase exactly as
  // the server sent it ("404 Not Found").
  std::string status;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most the request's cap
  bool truncated = false;  // the server sent more than the cap

  // The first value of a header, matched ignoring case; empty when absent.
  std::string Header(std::string_view name) const;
};

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange. Transport failures (no connection, time-out, TLS, a
  // cancelled ctx) are errors; every answer that arrived, whatever its
  // status, is a response. A cancelled exchange fails with an error that
  // wraps ctx.Err(). Safe to call from several threads at once.
  base::Result<HttpResponse> RoundTrip(const base::Context& ctx, const HttpRequest& req);

  // Closes every connection that is idle now; those in use close when their
  // exchange ends. Later exchanges open new connections.
  void CloseIdleConnections();

  // Closes every connection, idle or in use, for when this device's address
  // or NAT mapping changed and they lead nowhere: an exchange in flight is
  // abandoned and sent again at once on a fresh connection (with its whole
  // time-out), so that no request waits on a connection from an old address.
  void ResetConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide transport that every control client shares, so that
// CloseIdleConnections through any of them affects all. Never destroyed.
HttpTransport& DefaultHttpTransport();

// Whether name is an HTTP token and value holds no control byte other than a
// tab: the check RoundTrip applies to every header.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace cwent::platform
