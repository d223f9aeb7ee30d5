/*
 * Asks the local API for its status document over a platform stream and decodes the JSON into a
 * Status. Status calls Exchange, which writes one fixed HTTP request and reads the answer through
 * a Reader; DecodeStatus then checks and copies the fields. A connection whose answer was read
 * exactly to its end is parked in idle_ for the next call, and a parked one that turns out dead is
 * replaced once. Exchange takes no lock around idle_, so calls on one Client must not overlap.
 */
#include "localapi/client.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "platform/local_api.h"
#include "platform/peercred.h"

namespace cwent::localapi {
namespace {

// The request names a fixed host: the socket is the address, the name is
// never resolved.
constexpr std::string_view kRequest =
    "GET /v1/status HTTP/1.1\r\nHost: local\r\nUser-Agent: cwent\r\nAccept: application/json\r\n\r\n";
// Bounds a single line as well as the sum of all header lines, so an endless header cannot fill
// memory.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// Folds ASCII letters only and ignores the locale, which suits HTTP header names: "content-length"
// equals "Content-Length".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The time left for this request: the client's own limit or ctx's deadline,
// whichever comes first.
base::Duration TimeLeft(const base::Context& ctx) {
  base::Duration left = kClientRequestTimeout;
  if (ctx.HasDeadline()) {
    // Negative once the deadline has passed; the return below turns that into 1ns, so the request
    // times out at once.
    auto until = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.Deadline() - base::Context::Clock::now());
    base::Duration d = base::Duration::Nanoseconds(until.count());
    if (d < left) left = d;
  }
  // A zero deadline would mean none.
  return left > base::Duration() ? left : base::Duration::Nanoseconds(1);
}

// Buffered reading from one connection.
class Reader {
 public:
  // Keeps a reference, so the stream must outlive the Reader. Each request makes a new Reader, and
  // bytes left in an old buffer are lost with it.
  explicit Reader(platform::Stream& s) : s_(s) {}

  // Reads more into the buffer; false with err set at the end or on failure.
  bool Fill(base::Error* err) {
    uint8_t chunk[16384];
    auto n = s_.Read(std::span<uint8_t>(chunk, sizeof(chunk)));
    if (!n.ok()) {
      *err = n.error();
      return false;
    }
    buf_.append(reinterpret_cast<const char*>(chunk), *n);
    // Lets Exchange tell a dead kept connection, which gave nothing, from one that broke off in
    // the middle of an answer.
    got_any_ = true;
    return true;
  }

  // One line without its CRLF (or LF).
  base::Result<std::string> Line(size_t max) {
    for (;;) {
      size_t at = buf_.find('\n', pos_);
      if (at != std::string::npos) {
        std::string line = buf_.substr(pos_, at - pos_);
        pos_ = at + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Limits how much is buffered while looking for the line end, not the length of a line
      // already complete in the buffer. With max 2, a longer line that arrived in one read is
      // still returned, so callers must check the content themselves.
      if (buf_.size() - pos_ > max) return base::Error::New("malformed HTTP response: header too long");
      base::Error err;
      if (!Fill(&err)) return err;
    }
  }

  // Up to n bytes appended to out; stops early at the end of the stream
  // when until_eof.
  base::Error Take(size_t n, std::string* out, bool until_eof) {
    while (n > 0) {
      if (pos_ == buf_.size()) {
        // All buffered bytes are used up here, so the buffer can restart at zero and does not grow
        // with the body.
        buf_.clear();
        pos_ = 0;
        base::Error err;
        if (!Fill(&err)) {
          // Without a stated length the end of the stream is the normal end of the body; with one
          // it means the answer was cut short. Bytes already appended to out stay there in either
          // case.
          if (until_eof && err.Is(platform::kErrEOF)) return {};
          if (err.Is(platform::kErrEOF)) return base::Error::New("unexpected EOF");
          return err;
        }
      }
      // Takes no more than is buffered: for n = 10 with 4 bytes ready it copies 4, then reads
      // again for the other 6. Anything beyond n waits for the next call.
      size_t k = std::min(n, buf_.size() - pos_);
      out->append(buf_, pos_, k);
      pos_ += k;
      n -= k;
    }
    return {};
  }

  bool got_any() const { return got_any_; }
  bool drained() const { return pos_ == buf_.size(); }

 private:
  platform::Stream& s_;
  std::string buf_;
  size_t pos_ = 0;
  bool got_any_ = false;
};

base::Result<PathMetrics> DecodeMetrics(const nlohmann::json& j, std::string_view key) {
  auto obj = base::GetObject(j, key);
  if (!obj.ok()) return obj.error();
  PathMetrics m;
  // An absent object is no error and gives default metrics.
  if (!*obj) return m;
  auto ok = base::GetBool(**obj, "ok");
  if (!ok.ok()) return ok.error();
  auto rtt = base::GetDouble(**obj, "rtt_ms");
  if (!rtt.ok()) return rtt.error();
  auto loss = base::GetDouble(**obj, "loss_pct");
  if (!loss.ok()) return loss.error();
  m.OK = *ok;
  m.RTTMs = *rtt;
  m.LossPct = *loss;
  return m;
}

// Null passes as well as an object; arrays, strings, numbers and booleans are refused with their
// type named.
base::Error CheckRecord(const nlohmann::json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return base::Errorf("json: cannot read %s: expected object, got %s", what, base::JsonTypeName(j));
}

// Readers that stop at the first error.
struct Fields {
  // A reference, so the JSON value must outlive this record. Once err is set the later calls do
  // nothing, and callers test it once after a group of reads.
  const nlohmann::json& j;
  base::Error err;

  void Text(std::string_view key, std::string* out) {
    if (!err) err = base::Take(base::GetString(j, key), out);
  }
  void Time(std::string_view key, base::Time* out) {
    if (!err) err = base::Take(base::GetTime(j, key), out);
  }
};

}  // namespace

// Comes back even when the body failed, so the status code is still known. Look at cut and
// body_err before relying on body.
struct Client::Answer {
  int code = 0;
  std::string status;
  std::string body;
  base::Error body_err;  // reading the body failed after the header arrived
  bool cut = false;      // the body went on past the limit
};

Client::Client(std::string path, bool check_owner) : path_(std::move(path)), check_owner_(check_owner) {}
Client::~Client() { Close(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Can be called repeatedly, and the client stays usable: with idle_ empty the next request dials
// again.
void Client::Close() {
  if (idle_) idle_->Close();
  idle_.reset();
}

Client NewClient(std::string path) {
  // Compared before path is moved away in the next line. Only the default path turns the owner
  // check on.
  bool check = path == platform::DefaultLocalAPIPath();
  return Client(std::move(path), check);
}

base::Result<std::unique_ptr<platform::Stream>> dial(const base::Context& ctx, const std::string& path,
                                                     bool check_owner) {
  // A context that is already done returns its own error and no connection is opened.
  if (auto err = ctx.Err()) return err;
  return platform::DialLocalAPI(path, check_owner, TimeLeft(ctx));
}

base::Result<Client::Answer> Client::Exchange(const base::Context& ctx) {
  // A kept connection the server closed meanwhile fails before any answer
  // byte; then the request goes once more on a fresh connection.
  for (int round = 0;; ++round) {
    std::unique_ptr<platform::Stream> conn;
    bool reused = false;
    if (idle_ && base::Monotonic::Now().Since(idle_since_) < kClientIdleTimeout) {
      // Taking the stream out of idle_ means a failed request leaves nothing behind, and a second
      // round has to dial.
      conn = std::move(idle_);
      reused = true;
    } else {
      Close();
      auto d = dial(ctx, path_, check_owner_);
      if (!d.ok()) return d.error();
      conn = std::move(d).value();
    }
    // Worked out after dialling, so time spent there counts against the context's deadline.
    // Setting both limits each time also replaces those a kept connection still has from its last
    // request.
    base::Duration left = TimeLeft(ctx);
    conn->SetReadDeadline(left);
    conn->SetWriteDeadline(left);
    platform::Stream* raw = conn.get();
    // Closing the stream is what wakes a blocked read or write on cancel. wake is declared after
    // conn and so is destroyed before it on an early return, while raw still points to a live
    // stream.
    base::Context::Registration wake = ctx.OnDone([raw] { raw->Close(); });
    auto fail = [&](const base::Error& err) -> base::Error {
      // After a cancel the stream only says "closed": name the real cause.
      if (ctx.Err()) return ctx.Err();
      return err;
    };

    auto data = reinterpret_cast<const uint8_t*>(kRequest.data());
    Reader rd(*conn);
    base::Error werr = conn->Write(std::span<const uint8_t>(data, kRequest.size()));
    // A failed write is treated as a failed status line, so one check below covers both ways a
    // dead connection shows itself.
    base::Result<std::string> status_line = werr ? base::Result<std::string>(werr) : rd.Line(kMaxHeaderBytes);
    if (!status_line.ok()) {
      // Repeats only for a kept connection, on the first round, with no answer byte read and no
      // cancel. A failure on a fresh connection is final.
      if (reused && round == 0 && !rd.got_any() && !ctx.Err()) continue;
      return fail(status_line.error());
    }
    // "HTTP/1.1 200 OK"
    std::string_view sl = *status_line;
    if (sl.substr(0, 5) != "HTTP/" || sl.find(' ') == std::string_view::npos) {
      return base::Errorf("malformed HTTP response %q", *status_line);
    }
    bool http10 = sl.substr(0, 8) == "HTTP/1.0";
    Answer a;
    // Keeps the code and the reason together: "HTTP/1.1 200 OK" gives "200 OK", which Status
    // quotes in its error.
    a.status = std::string(TrimSpace(sl.substr(sl.find(' ') + 1)));
    std::string_view code = std::string_view(a.status).substr(0, 3);
    // The code must be three digits followed by a space or nothing: "200" and "200 OK" pass,
    // "2000" and "20" do not.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (a.status.size() > 3 && a.status[3] != ' ')) {
      return base::Errorf("malformed HTTP status code %q", std::string(code));
    }
    a.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

    // HTTP/1.0 closes by default and later versions keep the connection; a Connection header read
    // below can change either.
    bool chunked = false, close_after = http10, have_length = false;
    uint64_t length = 0;
    size_t header_bytes = 0;
    for (;;) {
      auto line = rd.Line(kMaxHeaderBytes);
      if (!line.ok()) return fail(line.error());
      header_bytes += line->size();
      // The limit inside Line does not stop a long run of short lines, so their lengths are added
      // up too.
      if (header_bytes > kMaxHeaderBytes) return base::Error::New("malformed HTTP response: header too long");
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) return base::Errorf("malformed MIME header line: %s", *line);
      std::string_view name = TrimSpace(std::string_view(*line).substr(0, colon));
      std::string_view value = TrimSpace(std::string_view(*line).substr(colon + 1));
      if (EqualFold(name, "Content-Length")) {
        // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so stoull cannot
        // overflow.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return base::Errorf("bad Content-Length %q", std::string(value));
        }
        length = std::stoull(std::string(value));
        have_length = true;
      } else if (EqualFold(name, "Transfer-Encoding")) {
        chunked = EqualFold(value, "chunked");
      } else if (EqualFold(name, "Connection")) {
        if (EqualFold(value, "close")) close_after = true;
        if (EqualFold(value, "keep-alive")) close_after = false;
      }
    }
    // The body: its read errors come back as they are.
    base::Error berr;
    bool complete = false;
    // Chunked wins when a Content-Length was sent as well.
    if (chunked) {
      for (;;) {
        auto size_line = rd.Line(4096);
        if (!size_line.ok()) {
          // Every chunked body must finish with a zero-size chunk, so a stream that ends earlier
          // is reported as cut short.
          berr = size_line.error().Is(platform::kErrEOF) ? base::Error::New("unexpected EOF") : size_line.error();
          break;
        }
        // Drops a chunk extension: "1a;x=1" leaves "1a", a chunk of 26 bytes.
        std::string_view hex = TrimSpace(std::string_view(*size_line).substr(0, size_line->find(';')));
        uint64_t n = 0;
        // Fifteen hex digits are 60 bits, so an accepted size always fits in n.
        bool ok = !hex.empty() && hex.size() <= 15;
        for (char c : hex) {
          int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (v < 0) ok = false;
          n = n * 16 + static_cast<uint64_t>(v < 0 ? 0 : v);
        }
        if (!ok) {
          berr = base::Error::New("malformed chunked encoding");
          break;
        }
        if (n == 0) {
          complete = true;  // trailers are not read; the connection is not kept
          break;
        }
        // Cannot go below zero, as no chunk larger than the room left is ever added. When a chunk
        // fills the body exactly, room is 0 and the next non-empty chunk marks the answer as cut.
        size_t room = kMaxStatusBodyBytes - a.body.size();
        if (n > room) {
          berr = rd.Take(room, &a.body, false);
          a.cut = true;
          break;
        }
        if ((berr = rd.Take(static_cast<size_t>(n), &a.body, false))) break;
        // The line end after the chunk data must follow directly. Any text before it means the
        // stated size was wrong.
        auto crlf = rd.Line(2);
        if (!crlf.ok() || !crlf->empty()) {
          berr = base::Error::New("malformed chunked encoding");
          break;
        }
      }
      close_after = true;
    } else if (have_length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length, kMaxStatusBodyBytes));
      berr = rd.Take(want, &a.body, false);
      // The connection can be kept only if the whole body was read and nothing follows it. A
      // length over the limit makes want smaller than length, so that connection is closed.
      complete = !berr && want == length && rd.drained();
      a.cut = length > kMaxStatusBodyBytes;
    } else {
      // One byte past the limit tells a body that goes on from one that ends there.
      berr = rd.Take(kMaxStatusBodyBytes + 1, &a.body, true);
      if (a.body.size() > kMaxStatusBodyBytes) {
        a.body.resize(kMaxStatusBodyBytes);
        a.cut = true;
      }
      close_after = true;
    }
    // Must come before conn is parked or closed, or a later cancel of this context would close a
    // stream that another request may be using.
    wake.Reset();
    if (berr) {
      conn->Close();
      // The header was good, so the failure travels inside the answer and Status decides which
      // error matters more.
      a.body_err = fail(berr);
      return a;
    }
    // A cancel may have closed the stream just before the callback was removed, so such a
    // connection is not kept.
    if (complete && !close_after && !ctx.Err()) {
      idle_ = std::move(conn);
      idle_since_ = base::Monotonic::Now();
    } else {
      conn->Close();
    }
    return a;
  }
}

base::Result<Status> Client::Status(const base::Context& ctx) {
  auto answer = Exchange(ctx);
  if (!answer.ok()) return base::Errorf("local API %s: %w", path_, answer.error());
  // Cut at the limit, the document would only fail to decode: say why.
  if (answer->cut && answer->code == 200) {
    // The shift by 20 turns bytes into MiB.
    return base::Errorf("local API %s: the status document is larger than %d MiB", path_,
                        static_cast<int>(kMaxStatusBodyBytes >> 20));
  }
  // Comes before the status check, so an error answer whose body could not be read reports the
  // read failure and not its code.
  if (answer->body_err) return answer->body_err;
  if (answer->code != 200) {
    // Stays empty when the body is not JSON or its "error" field cannot be read; the message then
    // carries the status alone.
    std::string text;
    auto j = base::ParseFirstJson(answer->body);
    if (j.ok()) {
      auto e = base::GetString(*j, "error");
      if (e.ok()) text = *e;
    }
    return base::Errorf("local API answered %s: %s", answer->status, text);
  }
  auto j = base::ParseFirstJson(answer->body);
  if (!j.ok()) return j.error();
  return DecodeStatus(*j);
}

// Stops at the first field that cannot be read and returns that error, so callers never see a
// half-filled Status. Absent objects and lists leave their defaults.
base::Result<Status> DecodeStatus(const nlohmann::json& j) {
  if (auto err = CheckRecord(j, "the status document")) return err;
  Status s;
  Fields f{j, {}};
  f.Text("version", &s.Version);
  f.Text("os", &s.OS);
  f.Text("path_mode", &s.PathMode);
  f.Text("dataplane", &s.Dataplane);
  f.Time("started_at", &s.StartedAt);
  f.Time("generated_at", &s.GeneratedAt);
  if (f.err) return f.err;
  auto joined = base::GetBool(j, "joined");
  if (!joined.ok()) return joined.error();
  s.Joined = *joined;

  auto node = base::GetObject(j, "node");
  if (!node.ok()) return node.error();
  // Node is assigned only when the object is there, so a document without one leaves s.Node
  // untouched.
  if (*node) {
    NodeInfo n;
    Fields nf{**node, {}};
    nf.Text("id", &n.ID);
    nf.Text("name", &n.Name);
    nf.Text("control_url", &n.ControlURL);
    if (nf.err) return nf.err;
    s.Node = n;
  }

  auto networks = base::GetList(j, "networks");
  if (!networks.ok()) return networks.error();
  if (*networks) {
    for (const auto& e : **networks) {
      if (auto err = CheckRecord(e, "a network")) return err;
      NetworkInfo n;
      Fields nf{e, {}};
      nf.Text("id", &n.ID);
      nf.Text("address", &n.Address);
      if (nf.err) return nf.err;
      s.Networks.push_back(std::move(n));
    }
  }

  auto rec = base::GetObject(j, "reconcile");
  if (!rec.ok()) return rec.error();
  if (*rec) {
    // Read on its own because Fields handles only text and times.
    auto count = base::GetUint64(**rec, "count");
    if (!count.ok()) return count.error();
    s.Reconcile.Count = *count;
    Fields rf{**rec, {}};
    rf.Time("last_at", &s.Reconcile.LastAt);
    rf.Time("last_ok_at", &s.Reconcile.LastOKAt);
    rf.Text("last_error", &s.Reconcile.LastError);
    if (rf.err) return rf.err;
  }

  auto peers = base::GetList(j, "peers");
  if (!peers.ok()) return peers.error();
  if (*peers) {
    for (const auto& e : **peers) {
      if (auto err = CheckRecord(e, "a peer")) return err;
      PeerInfo p;
      Fields pf{e, {}};
      pf.Text("id", &p.ID);
      pf.Text("name", &p.Name);
      pf.Text("address", &p.Address);
      pf.Text("role", &p.Role);
      pf.Text("selected", &p.Selected);
      pf.Text("reason", &p.Reason);
      pf.Time("last_switch_at", &p.LastSwitchAt);
      pf.Time("updated_at", &p.UpdatedAt);
      // Tested before the metrics, so the first error among the text and time fields is the one
      // returned.
      if (pf.err) return pf.err;
      auto direct = DecodeMetrics(e, "direct");
      if (!direct.ok()) return direct.error();
      auto relay = DecodeMetrics(e, "relay");
      if (!relay.ok()) return relay.error();
      p.Direct = *direct;
      p.Relay = *relay;
      // Added only after both paths have decoded; a peer without "direct" or "relay" still counts
      // and gets default metrics there.
      s.Peers.push_back(std::move(p));
    }
  }
  return s;
}

}  // namespace cwent::localapi
