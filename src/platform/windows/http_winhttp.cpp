// The HTTP transport on WinHTTP. WinHTTP keeps the keep-alive connections of
// a session handle; a fresh session makes CloseIdleConnections, and
// ResetConnections also closes the request handles in flight. WinHTTP does
// not read the proxy variables, so they are read here (http_proxy,
// https_proxy, no_proxy and their upper-case forms; never for loopback).

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "platform/http.h"
#include "platform/http_common.h"
#include "platform/system.h"
#include "platform/windows/http_proxy.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {

using namespace http_internal;

namespace {

using windows_internal::ErrorText;
using windows_internal::Narrow;
using windows_internal::Widen;

// Owns one WinHTTP session handle. h stays null when WinHttpOpen fails, which Once checks before
// use. The session itself is opened for direct connections; a proxy is set on each request that
// needs one.
struct Session {
  HINTERNET h = nullptr;
  Session() {
    h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  ~Session() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Closes a connection or request handle at the end of its scope. Whoever closes h earlier must set
// it to null, as close_request does, or it would be closed twice.
struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET x) : h(x) {}
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// An empty lower-case variable counts as unset, so it does not switch off a value in the
// upper-case one.
std::string EnvEither(const char* lower, const char* upper) {
  std::string v;
  if (LookupEnv(lower, &v) && !v.empty()) return v;
  return Getenv(upper);
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Expects lower case. The digits-and-dots test keeps a name such as "127.example.com" from passing
// as a loopback address.
bool IsLoopback(const std::string& host) {
  bool v4 = host.substr(0, 4) == "127." && host.find_first_not_of("0123456789.") == std::string::npos;
  return v4 || host == "localhost" || host == "::1" || host == "[::1]";
}

}  // namespace

// Whether no_proxy exempts host (lower case, port given): "*" exempts all; an
// entry "example.com" or ".example.com" exempts that name and the names under
// it; an entry with ":port" applies to that port only.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, int port) {
  size_t start = 0;
  // The last entry has no comma after it: comma becomes the list's size and start one more, which
  // ends the loop.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = LowerAscii(no_proxy.substr(start, comma - start));
    start = comma + 1;
    // For an entry of blanks alone the search gives npos and the whole entry goes, so it is
    // skipped below.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    size_t colon = entry.rfind(':');
    // A lone colon outside brackets starts a port; an IPv6 address has several and stays whole.
    // With port 8080, "example.com:8080" is cut to "example.com"; with another port, or an
    // unreadable one, the entry is skipped.
    if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      int want = 0;
      auto [p, ec] = std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), want);
      if (ec != std::errc() || p != entry.data() + entry.size() || want != port) continue;
      entry.resize(colon);
    }
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The character before the matching tail must be a dot. For "example.com" (11 characters),
    // "a.example.com" has a dot at index 1 and matches, while "badexample.com" has 'd' at index 2
    // and does not.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The proxy for one exchange as WinHTTP takes it ("host:port"), or "" for a
// direct connection.
std::string ProxyFor(bool https, const std::string& host, int port) {
  std::string lower = LowerAscii(host);
  if (IsLoopback(lower)) return "";
  std::string proxy = https ? EnvEither("https_proxy", "HTTPS_PROXY") : EnvEither("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return "";
  if (NoProxyMatches(EnvEither("no_proxy", "NO_PROXY"), lower, port)) return "";
  size_t scheme = proxy.find("://");
  if (scheme != std::string::npos) proxy = proxy.substr(scheme + 3);
  size_t at = proxy.rfind('@');
  if (at != std::string::npos) proxy = proxy.substr(at + 1);  // credentials are not sent
  size_t slash = proxy.find('/');
  if (slash != std::string::npos) proxy.resize(slash);
  return proxy;
}

// mu guards session and reset, and is held just to copy or swap them, never during an exchange. An
// exchange works on its own copies, so a swap does not pull the session from under it.
struct HttpTransport::Impl {
  std::mutex mu;
  std::shared_ptr<Session> session;
  // Ends with the next reset; every exchange in flight watches it.
  std::pair<base::Context, base::CancelFunc> reset = base::WithCancel(base::Context::Background());

  std::shared_ptr<Session> Current() {
    std::lock_guard<std::mutex> lock(mu);
    return session;
  }
  base::Context ResetContext() {
    std::lock_guard<std::mutex> lock(mu);
    return reset.first;
  }

  // One attempt of the exchange. *abandoned: a reset came while it ran; its
  // request is closed and nothing of it is returned.
  base::Result<HttpResponse> Once(const base::Context& ctx, const HttpRequest& req, const std::string& shown_url,
                                  bool* abandoned);
};

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) { impl_->session = std::make_shared<Session>(); }

HttpTransport::~HttpTransport() = default;

// Exchanges already running hold a reference to the old session and carry on; later ones open on
// the fresh one. The reset context is left alone, so nothing in flight is cancelled.
void HttpTransport::CloseIdleConnections() {
  auto fresh = std::make_shared<Session>();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The old session closes when its last exchange lets go of it.
  impl_->session = std::move(fresh);
}

void HttpTransport::ResetConnections() {
  auto fresh = std::make_shared<Session>();
  auto next = base::WithCancel(base::Context::Background());
  base::CancelFunc ended;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->session = std::move(fresh);
    // Session and context change under one lock, and before the cancellation, so an attempt made
    // after the reset finds the new session and a context that has not ended.
    ended = std::exchange(impl_->reset, std::move(next)).second;
  }
  // Called with mu released, so that whatever the cancellation sets off does not run under the
  // lock.
  ended();
}

base::Result<HttpResponse> HttpTransport::RoundTrip(const base::Context& ctx, const HttpRequest& req) {
  // Once picks up the current session and reset context on each call, so an attempt that follows a
  // reset does not reuse the old ones.
  return RoundTripAttempts(ctx, req, [&](const std::string& shown_url, bool* abandoned) {
    return impl_->Once(ctx, req, shown_url, abandoned);
  });
}

base::Result<HttpResponse> HttpTransport::Impl::Once(const base::Context& ctx, const HttpRequest& req,
                                                      const std::string& shown_url, bool* abandoned) {
  auto fail = [&](std::string_view what, DWORD code) {
    return base::Errorf("%s %q: %s: %s", req.method, shown_url, what, ErrorText(code));
  };
  // The context is taken before the session. If a reset falls between the two, the exchange holds
  // the ended context and is abandoned; in the other order it would hold the old session with the
  // new context, and the reset would miss it.
  const base::Context reset_ctx = ResetContext();
  std::shared_ptr<Session> session = Current();
  if (session->h == nullptr) return fail("open session", GetLastError());

  std::wstring wurl = Widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  // A length of -1 with a null pointer asks for a pointer into wurl instead of a copy. The parts
  // are not null-terminated, so they are copied by length below, while wurl is alive.
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) return fail("parse URL", GetLastError());
  const bool https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // This only names the server; traffic starts with WinHttpSendRequest. The handles close in
  // reverse order of declaration: request, connection, then this exchange's hold on the session.
  InternetHandle conn(WinHttpConnect(session->h, host.c_str(), uc.nPort, 0));
  if (conn.h == nullptr) return fail("connect", GetLastError());
  InternetHandle request(WinHttpOpenRequest(conn.h, Widen(req.method).c_str(), path.c_str(), L"HTTP/1.1",
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            https ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return fail("open request", GetLastError());

  // With these off, a redirect or an authentication challenge comes back to the caller as an
  // ordinary response.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
  std::string proxy = ProxyFor(https, Narrow(host), uc.nPort);
  if (!proxy.empty()) {
    std::wstring wproxy = Widen(proxy);
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, wproxy.data(), nullptr};
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_PROXY, &info, sizeof(info))) return fail("proxy", GetLastError());
  }
  if (req.timeout > base::Duration()) {
    // At least 1, because WinHTTP takes 0 as no limit. The value applies separately to resolving,
    // connecting, sending and receiving, which together could outlast it; limit_ctx below bounds
    // the whole exchange.
    int ms = static_cast<int>(std::clamp<int64_t>(req.timeout.milliseconds(), 1, 0x7fffffff));
    WinHttpSetTimeouts(request.h, ms, ms, ms, ms);
  }

  std::wstring header_text;
  for (const auto& [name, value] : req.headers) header_text += Widen(name + ": " + value + "\r\n");
  // ADD together with REPLACE sets a header whether or not the request already has one of that
  // name.
  if (!header_text.empty() &&
      !WinHttpAddRequestHeaders(request.h, header_text.c_str(), static_cast<DWORD>(header_text.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail("request header", GetLastError());
  }

  // A cancellation, the time limit or a reset closes the request handle from
  // another thread, which ends the blocked call.
  std::mutex cancel_mu;
  // cancel_mu guards these three flags and request.h against the callbacks. Once exchange_over is
  // set, the callbacks leave the handle alone.
  bool exchange_over = false;
  bool timed_out = false;
  bool reset_hit = false;
  // Derived from ctx, so one registration sees both the caller's cancellation and the time limit.
  auto [limit_ctx, cancel_limit] =
      req.timeout > base::Duration() ? base::WithTimeout(ctx, req.timeout) : base::WithCancel(ctx);
  auto close_request = [&](bool by_reset) {
    std::lock_guard lk(cancel_mu);
    // The first callback to get here closes the handle and records the cause; a later one finds
    // null and changes nothing.
    if (exchange_over || request.h == nullptr) return;
    if (by_reset) {
      reset_hit = true;
    } else {
      // limit_ctx has ended; if the caller's ctx has not, the time limit was the reason.
      timed_out = !ctx.Done();
    }
    WinHttpCloseHandle(request.h);
    request.h = nullptr;
  };
  base::Context::Registration reg = limit_ctx.OnDone([&] { close_request(false); });
  base::Context::Registration reset_reg = reset_ctx.OnDone([&] { close_request(true); });
  auto finish = [&] {
    std::lock_guard lk(cancel_mu);
    exchange_over = true;
  };
  // A closed handle makes the blocked call fail with a code that hides the cause, so the causes
  // are tried first: the caller's cancellation, then a reset, then the time limit. Calling finish
  // first settles the flags before they are read. Callers pass GetLastError() as an argument, so
  // it is read before anything here can change it.
  auto transport_error = [&](std::string_view what, DWORD code) -> base::Error {
    finish();
    if (ctx.Done()) return base::Errorf("%s %q: %w", req.method, shown_url, ctx.Err());
    if (reset_hit) {
      *abandoned = true;
      return base::Error::New("abandoned by a reset");
    }
    if (timed_out || code == ERROR_WINHTTP_TIMEOUT) {
      return base::Errorf("%s %q: %w after %v", req.method, shown_url, kErrHttpTimeout, req.timeout);
    }
    return fail(what, code);
  };

  // POST, PUT and PATCH count as having a body even when none is given; they then pass an empty
  // buffer of length 0.
  const bool sends_body = req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // WinHTTP may read this buffer until the response has been received, so it has to outlive the
  // send call.
  std::string body = req.body ? *req.body : std::string();
  // A copy of the handle value, because close_request may set request.h to null from another
  // thread.
  HINTERNET rh = request.h;
  if (!WinHttpSendRequest(rh, WINHTTP_NO_ADDITIONAL_HEADERS, 0, sends_body ? body.data() : WINHTTP_NO_REQUEST_DATA,
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0)) {
    return transport_error("send", GetLastError());
  }
  if (!WinHttpReceiveResponse(rh, nullptr)) return transport_error("receive", GetLastError());

  HttpResponse resp;
  DWORD code = 0;
  DWORD size = sizeof(code);
  if (!WinHttpQueryHeaders(rh, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return transport_error("status", GetLastError());
  }
  resp.code = static_cast<int>(code);
  size = 0;
  // This call is expected to fail; it only reports the needed size in bytes. A size of 200 gives a
  // buffer of 101 wide characters, one of them spare.
  WinHttpQueryHeaders(rh, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(rh, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return transport_error("header", GetLastError());
  }
  // On success size is the text's length in bytes without the terminator, so this drops the unused
  // tail.
  raw.resize(size / sizeof(wchar_t));
  std::string text = Narrow(raw);
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      size_t sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" gives "404 Not Found"; a status line without a space gives just
      // the number.
      resp.status = sp == std::string::npos ? std::to_string(code) : line.substr(sp + 1);
      continue;
    }
    if (line.empty()) continue;
    // Split at the first colon, so a value with colons of its own, such as a URL, stays whole.
    // Repeated headers stay separate entries in the order received.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    resp.headers.emplace_back(std::move(name), std::move(value));
  }

  bool success = resp.code >= 200 && resp.code <= 299;
  if (!(success && req.skip_success_body) && req.method != "HEAD") {
    // An error response may have its own limit; without one it shares max_body.
    size_t cap = success ? req.max_body : req.max_error_body.value_or(req.max_body);
    char buf[16 * 1024];
    for (;;) {
      DWORD n = 0;
      if (!WinHttpReadData(rh, buf, sizeof buf, &n)) return transport_error("read", GetLastError());
      if (n == 0) break;
      // The body never grows past cap, so this cannot wrap. With a cap of 20000 and 16384 bytes
      // held, room is 3616: a read of 5000 adds 3616 and marks the body truncated. A body of
      // exactly cap bytes is not marked, as the next read gives 0.
      size_t room = cap - resp.body.size();
      if (n > room) {
        resp.body.append(buf, room);
        resp.truncated = true;
        break;
      }
      resp.body.append(buf, n);
    }
  }
  // From here a cancellation or reset no longer touches the handle, and the finished response is
  // returned even if one comes now.
  finish();
  return resp;
}

}  // namespace cwent::platform
