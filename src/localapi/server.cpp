#include "localapi/server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/accept.h"
#include "platform/local_api.h"

namespace cwent::localapi {
namespace {

// After an answer that ends the connection early, what the client still
// sends is read and dropped for this long, so that closing with unread
// bytes does not reset the connection before the client has read the answer.
constexpr base::Duration kDrainTime = base::Duration::Milliseconds(500);
constexpr size_t kDrainBytes = 256 << 10;
constexpr size_t kReadChunk = 4096;
// A small answer is written at once; one still being written after this long
// waits on a client that does not read.
constexpr base::Duration kWriteGrace = base::Duration::Milliseconds(500);
// A new connection keeps its slot this long while its first request comes
// in, so that clients that keep coming back cannot push out a newcomer
// before it is served.
constexpr base::Duration kFirstRequestGrace = base::Duration::Milliseconds(200);

std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(base::Time t) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t secs = t.Unix();
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  int64_t wd = ((days % 7) + 7) % 7;
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[wd], day, kMonths[month - 1], year, rem / 3600,
                       rem / 60 % 60, rem % 60);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds token (ignoring case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(TrimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// What parsing a request header gives: a request, or the answer that ends
// the connection.
struct Parsed {
  Request req;
  int minor = 1;
  std::optional<int> fail;  // status code of a refused request
  bool keep_alive = true;
  size_t body_length = 0;
  bool body_unsized = false;  // a transfer coding we do not read
};

std::string PathOf(std::string_view target) {
  // The absolute form names the authority first.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

Parsed ParseHeader(std::string_view head) {
  Parsed p;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  auto bad = [&p](int code = 400) {
    p.fail = code;
    return p;
  };
  if (lines.empty()) return bad();
  std::string_view rl = lines[0];
  size_t s1 = rl.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : rl.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || rl.find(' ', s2 + 1) != std::string_view::npos) return bad();
  std::string_view method = rl.substr(0, s1);
  std::string_view target = rl.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = rl.substr(s2 + 1);
  if (!IsToken(method) || target.empty()) return bad();
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad();
  }
  if (version.size() < 8 || version.substr(0, 5) != "HTTP/") return bad();
  if (version.substr(5, 2) != "1.") {
    bool digits = version[5] >= '0' && version[5] <= '9' && version[6] == '.';
    return bad(digits ? 505 : 400);
  }
  std::string_view minor = version.substr(7);
  if (minor.empty() || minor.size() > 3 || !std::all_of(minor.begin(), minor.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return bad();
  }
  p.minor = minor == "0" ? 0 : 1;
  p.req.Method = std::string(method);
  p.req.Path = PathOf(target);

  int hosts = 0;
  int lengths = 0;
  std::string length_text;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;  // the final empty line
    if (line.front() == ' ' || line.front() == '\t') return bad();  // obsolete line folding
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return bad();
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimOWS(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return bad();
    }
    if (EqualFold(name, "Host")) ++hosts;
    if (EqualFold(name, "Content-Length")) {
      if (lengths++ > 0 && value != length_text) return bad();
      length_text = std::string(value);
    }
    if (EqualFold(name, "Transfer-Encoding")) p.body_unsized = true;
    p.req.Headers.emplace_back(std::string(name), std::string(value));
  }
  if (p.minor == 1 && hosts != 1) return bad();
  if (hosts > 1) return bad();
  if (lengths > 0) {
    if (p.body_unsized || length_text.empty() || length_text.size() > 18 ||
        !std::all_of(length_text.begin(), length_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    p.body_length = std::stoull(length_text);
  }
  std::string conn = p.req.Header("Connection");
  p.keep_alive = p.minor == 1 ? !HasToken(conn, "close") : HasToken(conn, "keep-alive");
  return p;
}

std::string Serialize(const Response& resp, bool head, bool keep_alive, bool http10) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", resp.StatusCode, StatusText(resp.StatusCode));
  for (const auto& [k, v] : resp.Headers) {
    // Handlers set fixed headers; anything that could split the answer is
    // dropped rather than sent.
    if (!IsToken(k) || v.find_first_of("\r\n") != std::string::npos) continue;
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Date")) continue;
    out += k + ": " + v + "\r\n";
  }
  out += base::Sprintf("Date: %s\r\n", HttpDate(base::Now()));
  out += base::Sprintf("Content-Length: %d\r\n", resp.Body.size());
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out += resp.Body;
  return out;
}

base::Error WriteAll(platform::Stream& s, std::string_view data) {
  return s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// What a connection tells the set it belongs to: whether it is running the
// handler (the server's own short work) or waiting on its client.
class ConnEvents {
 public:
  virtual ~ConnEvents() = default;
  // The handler is about to run; false when the connection was taken back.
  virtual bool Busy() = 0;
  // The answer is being written: at the client's pace again.
  virtual void Writing() = 0;
  // The answer is written; the connection waits for the next request.
  virtual void Answered() = 0;
};

class Conn {
 public:
  Conn(platform::Stream& s, const HttpHandler& handler, const ServerLimits& limits, ConnEvents& events)
      : s_(s), handler_(handler), limits_(limits), events_(events) {}

  void Run() {
    for (bool first = true;; first = false) {
      // Waiting for a request to begin: the header limit for the first one,
      // the idle limit between kept-alive requests.
      s_.SetReadDeadline(first ? HeaderLimit() : limits_.IdleTimeout);
      if (!SkipBlankLines()) return;
      base::Monotonic t0 = base::Monotonic::Now();
      if (!first) s_.SetReadDeadline(HeaderLimit());
      if (!ServeOne(t0)) return;
    }
  }

 private:
  base::Duration HeaderLimit() const { return std::min(limits_.ReadHeaderTimeout, limits_.ReadTimeout); }

  static base::Duration Left(base::Monotonic t0, base::Duration limit) {
    base::Duration left = limit - base::Monotonic::Now().Since(t0);
    // A zero duration would clear the deadline: keep it just past.
    return left > base::Duration() ? left : base::Duration::Nanoseconds(1);
  }

  bool Fill() {
    uint8_t chunk[kReadChunk];
    base::Result<size_t> n = s_.Read(chunk);
    if (!n.ok()) return false;
    buf_.append(reinterpret_cast<const char*>(chunk), *n);
    return true;
  }

  // Drops the empty lines a client may send between requests; false when
  // the connection ended first.
  bool SkipBlankLines() {
    for (;;) {
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == '\r' || buf_[i] == '\n')) ++i;
      buf_.erase(0, i);
      if (!buf_.empty()) return true;
      if (!Fill()) return false;
    }
  }

  // The length of the header including its final empty line, or 0 while it
  // is incomplete.
  size_t HeaderEnd() const {
    for (size_t i = buf_.find('\n'); i != std::string::npos; i = buf_.find('\n', i + 1)) {
      if (i + 1 < buf_.size() && buf_[i + 1] == '\n') return i + 2;
      if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') return i + 3;
    }
    return 0;
  }

  void Refuse(int code) {
    s_.SetWriteDeadline(limits_.WriteTimeout);
    std::string text = base::Sprintf("%d %s", code, StatusText(code));
    std::string out = base::Sprintf(
        "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
        text, text.size(), text);
    if (WriteAll(s_, out)) return;
    Drain();
  }

  void Drain() {
    s_.SetReadDeadline(kDrainTime);
    uint8_t chunk[kReadChunk];
    for (size_t total = 0; total < kDrainBytes;) {
      base::Result<size_t> n = s_.Read(chunk);
      if (!n.ok()) return;
      total += *n;
    }
  }

  // Serves one request whose first byte is in buf_; false when the
  // connection is to end.
  bool ServeOne(base::Monotonic t0) {
    size_t end;
    while ((end = HeaderEnd()) == 0) {
      if (buf_.size() > limits_.MaxHeaderBytes) {
        Refuse(431);
        return false;
      }
      if (!Fill()) return false;
    }
    if (end > limits_.MaxHeaderBytes + 4) {  // the cap counts the fields, not the final blank line
      Refuse(431);
      return false;
    }
    Parsed p = ParseHeader(std::string_view(buf_).substr(0, end));
    buf_.erase(0, end);
    if (p.fail) {
      Refuse(*p.fail);
      return false;
    }
    bool keep_alive = p.keep_alive && !p.body_unsized;
    if (p.body_length > limits_.MaxBodyBytes) {
      keep_alive = false;
    } else {
      s_.SetReadDeadline(Left(t0, limits_.ReadTimeout));
      while (buf_.size() < p.body_length) {
        if (!Fill()) return false;
      }
      buf_.erase(0, p.body_length);
    }
    s_.SetWriteDeadline(Left(t0, limits_.WriteTimeout));

    if (!events_.Busy()) return false;
    Response resp;
    handler_(p.req, resp);
    events_.Writing();
    std::string out = Serialize(resp, p.req.Method == "HEAD", keep_alive, p.minor == 0);
    bool failed = static_cast<bool>(WriteAll(s_, out));
    events_.Answered();
    if (failed) return false;
    if (!keep_alive) Drain();
    return keep_alive;
  }

  platform::Stream& s_;
  const HttpHandler& handler_;
  const ServerLimits& limits_;
  ConnEvents& events_;
  std::string buf_;
};

// The connections being served, and the threads that serve them. The socket
// is open to every local user, so a full set must not lock others out: a
// new client takes the slot of the connection that has waited the longest
// for its client's next request (idle between kept-alive requests, or slow
// to send one); failing that, of the one longest stuck writing an answer its
// client does not read. It waits only while every connection is running the
// handler, has just begun writing or is a newcomer within its grace.
class ConnSet {
 public:
  explicit ConnSet(int max) : max_(std::max(max, 1)) {}

  // Serves s on a new thread, once a slot is free or could be freed; closes
  // it at once when closing.
  void Admit(std::shared_ptr<platform::Stream> s, const HttpHandler& handler, const ServerLimits& limits) {
    std::unique_lock lock(mu_);
    for (;;) {
      JoinFinishedLocked(lock);
      if (closing_) {
        s->Close();
        return;
      }
      if (serving_ < max_) break;
      if (Slot* victim = VictimLocked()) {
        victim->evicted = true;
        --serving_;
        victim->stream->Close();
        break;
      }
      // Every slot is running the handler or still within a grace period.
      cv_.wait_for(lock, std::chrono::nanoseconds(kFirstRequestGrace.nanoseconds()));
    }
    ++serving_;
    auto slot = std::make_unique<Slot>(this, s, base::Monotonic::Now());
    slot->id = next_id_++;
    Slot& ref = *slot;
    slot->thread = std::thread([this, &ref, &handler, &limits] {
      Conn(*ref.stream, handler, limits, ref).Run();
      ref.stream->Close();
      std::lock_guard lock(mu_);
      if (!ref.evicted) --serving_;
      finished_.push_back(ref.id);
      cv_.notify_all();
    });
    slots_[ref.id] = std::move(slot);
  }

  // Closes every open connection and refuses new ones.
  void CloseAll() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, slot] : slots_) slot->stream->Close();
    cv_.notify_all();
  }

  // After CloseAll: waits for every serving thread.
  void JoinAll() {
    std::unique_lock lock(mu_);
    while (!slots_.empty()) {
      cv_.wait(lock, [&] { return !finished_.empty(); });
      JoinFinishedLocked(lock);
    }
  }

 private:
  enum class State { kWaiting, kHandling, kWriting };

  struct Slot : ConnEvents {
    Slot(ConnSet* set, std::shared_ptr<platform::Stream> s, base::Monotonic t)
        : owner(set), stream(std::move(s)), since(t) {}

    bool Busy() override {
      std::lock_guard lock(owner->mu_);
      if (evicted) return false;
      Enter(State::kHandling);
      return true;
    }
    void Writing() override {
      std::lock_guard lock(owner->mu_);
      Enter(State::kWriting);
    }
    void Answered() override {
      std::lock_guard lock(owner->mu_);
      served = true;
      Enter(State::kWaiting);
      owner->cv_.notify_all();
    }
    void Enter(State s) {
      state = s;
      since = base::Monotonic::Now();
    }

    ConnSet* owner;
    std::shared_ptr<platform::Stream> stream;
    std::thread thread;
    uint64_t id = 0;
    // Guarded by the set's lock.
    State state = State::kWaiting;
    base::Monotonic since;  // when the connection entered its state
    bool served = false;    // an answer was written
    bool evicted = false;
  };

  // The connection whose slot a new client takes, or none.
  Slot* VictimLocked() {
    base::Monotonic now = base::Monotonic::Now();
    Slot* waiting = nullptr;
    Slot* writing = nullptr;
    for (auto& [id, slot] : slots_) {
      Slot* s = slot.get();
      if (s->evicted) continue;
      bool newcomer = !s->served && now.Since(s->since) < kFirstRequestGrace;
      if (s->state == State::kWaiting && !newcomer && (!waiting || s->since < waiting->since)) waiting = s;
      if (s->state == State::kWriting && now.Since(s->since) >= kWriteGrace &&
          (!writing || s->since < writing->since)) {
        writing = s;
      }
    }
    return waiting ? waiting : writing;
  }

  void JoinFinishedLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<Slot>> done;
    for (uint64_t id : finished_) {
      auto it = slots_.find(id);
      done.push_back(std::move(it->second));
      slots_.erase(it);
    }
    finished_.clear();
    lock.unlock();
    for (auto& slot : done) slot->thread.join();
    lock.lock();
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  int serving_ = 0;  // connections holding a slot (not evicted, not finished)
  bool closing_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::unique_ptr<Slot>> slots_;
  std::vector<uint64_t> finished_;
};

}  // namespace

base::Result<std::unique_ptr<platform::StreamListener>> Listen(const std::string& path,
                                                               const std::function<void(const std::string&)>& note) {
  if (path.empty() || path == "off") return base::Error::New("local API disabled");
  return platform::ListenLocalAPI(path, note);
}

base::Error Serve(const base::Context& ctx, platform::StreamListener& listener, const HttpHandler& handler,
                  const ServerLimits& limits) {
  ConnSet conns(limits.MaxConnections);
  base::Context::Registration on_done = ctx.OnDone([&] {
    listener.Close();
    conns.CloseAll();
  });
  base::Error err;
  platform::AcceptLoop accepts(listener, ctx, [&](const base::Error& e) {
    if (limits.ErrorLog) limits.ErrorLog(base::Sprintf("local API: accept: %v; retrying", e));
  });
  for (;;) {
    base::Result<std::unique_ptr<platform::Stream>> c = accepts.Next();
    if (!c.ok()) {
      if (!ctx.Done()) err = c.error();
      break;
    }
    conns.Admit(std::shared_ptr<platform::Stream>(std::move(*c)), handler, limits);
  }
  on_done.Reset();
  listener.Close();
  conns.CloseAll();
  conns.JoinAll();
  return err;
}

}  // namespace cwent::localapi
