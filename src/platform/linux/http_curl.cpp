// The HTTP transport on libcurl. Every exchange runs on a multi handle of its
// own so that a cancelled context can wake and abort it at once; the
// connection and DNS caches live in a share handle that all exchanges use,
// which makes them one process-wide pool.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "base/format.h"
#include "platform/http.h"
#include "platform/http_common.h"

namespace cwent::platform {

using namespace http_internal;

namespace {

// Longest wait in curl_multi_poll, which also ends at curl's own timers; a
// cancellation and a reset wake it directly, so a long poll's thread need
// not wake often.
constexpr int kPollMillis = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection pool. It is freed (and its connections closed) when the
// transport has moved on to a fresh one and the last exchange using it ends.
struct Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether the URL's host is this machine. Such exchanges never go through
// an environment proxy: a proxy elsewhere cannot reach our loopback.
bool IsLoopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string_view h = host;
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    bool ipv4_loopback = h.substr(0, 4) == "127." && h.find_first_not_of("0123456789.") == std::string_view::npos;
    loopback = ipv4_loopback || EqualFoldAscii(h, "localhost") || h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks collect during one exchange.
struct Exchange {
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  bool final_header_done = false;
  size_t cap = 0;
  bool skipping = false;  // a 2xx body the caller does not want
  // The transfer was stopped on purpose (cap reached, body skipped): the
  // answer is complete for the caller, not a failure.
  bool stopped_on_purpose = false;

  // Whether the answer that just ended its header announces an empty body.
  bool EmptyBody() const {
    if (resp.code == 204 || resp.code == 304 || EqualFoldAscii(req->method, "HEAD")) return true;
    std::string te = resp.Header("Transfer-Encoding");
    if (!te.empty() && !EqualFoldAscii(te, "identity")) return false;
    std::string cl = resp.Header("Content-Length");
    return !cl.empty() && cl.find_first_not_of('0') == std::string::npos;
  }

  // Returns false to stop the transfer.
  bool OnHeaderLine(std::string_view line) {
    if (HasPrefixFold(line, "HTTP/")) {
      // A new answer (after a 1xx one): start over.
      resp.headers.clear();
      resp.code = 0;
      resp.status.clear();
      std::string_view rest = line;
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      size_t sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      resp.status = std::string(rest);
      int code = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
      if (ec == std::errc() && ptr == rest.data() + 3) resp.code = code;
      return true;
    }
    std::string_view trimmed = TrimBlanks(line);
    if (trimmed.empty()) {
      if (resp.code < 200) return true;  // an interim answer ends; the real one follows
      final_header_done = true;
      bool success = resp.code >= 200 && resp.code <= 299;
      cap = success ? req->max_body : req->max_error_body.value_or(req->max_body);
      if (success && req->skip_success_body && !EmptyBody()) {
        skipping = true;
        stopped_on_purpose = true;
        return false;
      }
      return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
      std::string& value = resp.headers.back().second;
      if (!value.empty()) value += ' ';
      value += trimmed;
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    resp.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                              std::string(TrimBlanks(line.substr(colon + 1))));
    return true;
  }

  // Returns the number of bytes taken; less than size stops the transfer.
  size_t OnBody(const char* data, size_t size) {
    if (skipping) {
      stopped_on_purpose = true;
      return 0;
    }
    size_t room = cap - resp.body.size();
    if (size > room) {
      resp.body.append(data, room);
      resp.truncated = true;
      stopped_on_purpose = true;
      return 0;
    }
    resp.body.append(data, size);
    return size;
  }

  static size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    return ex->OnHeaderLine(std::string_view(data, len)) ? len : 0;
  }
  static size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
    return static_cast<Exchange*>(user)->OnBody(data, size * n);
  }
};

// Lets a cancellation on another thread wake the exchange's poll, and never
// touch the multi handle once the exchange has let go of it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct HttpTransport::Impl {
  std::mutex mu;
  std::shared_ptr<Pool> pool;
  // Exchanges in flight, woken by a reset so that they let go of their
  // connections at once.
  std::set<std::shared_ptr<Waker>> active;
  std::atomic<uint64_t> resets{0};

  std::shared_ptr<Pool> Current() {
    std::lock_guard<std::mutex> lock(mu);
    return pool;
  }

  // One attempt of the exchange. *abandoned: a reset came while it ran; its
  // connection is closed and nothing of it is returned.
  base::Result<HttpResponse> Once(const base::Context& ctx, const HttpRequest& req, const std::string& shown_url,
                                  bool* abandoned);
};

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->pool = std::make_shared<Pool>();
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::CloseIdleConnections() {
  auto fresh = std::make_shared<Pool>();
  std::shared_ptr<Pool> old;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    old = std::exchange(impl_->pool, std::move(fresh));
  }
  // Dropping our reference closes the old pool's connections now when no
  // exchange uses it, else when the last one ends.
}

void HttpTransport::ResetConnections() {
  auto fresh = std::make_shared<Pool>();
  std::shared_ptr<Pool> old;
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    old = std::exchange(impl_->pool, std::move(fresh));
    impl_->resets.fetch_add(1);
    wake.assign(impl_->active.begin(), impl_->active.end());
  }
  for (const auto& w : wake) w->Wake();
}

base::Result<HttpResponse> HttpTransport::RoundTrip(const base::Context& ctx, const HttpRequest& req) {
  return RoundTripAttempts(ctx, req, [&](const std::string& shown_url, bool* abandoned) {
    return impl_->Once(ctx, req, shown_url, abandoned);
  });
}

base::Result<HttpResponse> HttpTransport::Impl::Once(const base::Context& ctx, const HttpRequest& req,
                                                      const std::string& shown_url, bool* abandoned) {
  const uint64_t resets_at_start = resets.load();
  std::shared_ptr<Pool> pool = Current();
  if (pool->share == nullptr) return base::Errorf("%s %q: no connection pool (out of memory)", req.method, shown_url);

  // Declared in this order so that the easy handle goes first, before what
  // it points at (header list, error buffer, callback state, pool).
  Exchange ex;
  ex.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, CurlSlistDeleter> header_list;
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Errorf("%s %q: cannot make a transfer (out of memory)", req.method, shown_url);
  CURL* h = easy.get();

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (IsLoopbackHost(req.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::WriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (req.timeout > base::Duration()) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, req.timeout.milliseconds())));
  }

  const bool is_head = req.method == "HEAD";
  const bool sends_body =
      req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (is_head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (sends_body && !is_head) {
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  // curl's own defaults are left out unless the caller asks for them: no
  // form content type, no "Expect: 100-continue" round trip, no Accept.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool list_ok = true;
  for (const auto& [name, value] : req.headers) {
    // "Name:" would remove a header in curl; "Name;" sends it empty.
    list_ok = list_ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Content-Type", "Expect", "Accept"}) {
    if (!HasHeader(req, name)) list_ok = list_ok && append(std::string(name) + ":");
  }
  if (!list_ok) return base::Errorf("%s %q: cannot build the header (out of memory)", req.method, shown_url);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return base::Errorf("%s %q: cannot make a transfer (out of memory)", req.method, shown_url);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  {
    std::lock_guard<std::mutex> lock(mu);
    active.insert(waker);
  }
  curl_multi_add_handle(multi, h);

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  base::Error multi_err;
  {
    base::Context::Registration reg = ctx.OnDone([waker] { waker->Wake(); });
    for (;;) {
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      if (resets.load() != resets_at_start) {
        *abandoned = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_err = base::Errorf("%s %q: %s", req.method, shown_url, curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        multi_err = base::Errorf("%s %q: %s", req.method, shown_url, curl_multi_strerror(mc));
        break;
      }
    }
  }
  waker->Detach();
  {
    std::lock_guard<std::mutex> lock(mu);
    active.erase(waker);
  }
  // Removing an unfinished transfer closes its connection; a finished one
  // goes back to the pool.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  if (cancelled) return base::Errorf("%s %q: %w", req.method, shown_url, ctx.Err());
  if (*abandoned) return base::Error::New("abandoned by a reset");
  if (multi_err) return multi_err;
  if (!finished) return base::Errorf("%s %q: transfer ended without a result", req.method, shown_url);

  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (result == CURLE_OK || (ex.stopped_on_purpose && result == CURLE_WRITE_ERROR)) {
    if (!ex.final_header_done) return base::Errorf("%s %q: no answer header", req.method, shown_url);
    return std::move(ex.resp);
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return base::Errorf("%s %q: %w after %v (%s)", req.method, shown_url, kErrHttpTimeout, req.timeout, detail);
  }
  return base::Errorf("%s %q: %s", req.method, shown_url, detail);
}

}  // namespace cwent::platform
