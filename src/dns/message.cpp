/*
 * Reads and writes the DNS wire format: the free functions check and unpack a request's header and
 * first question and turn names between wire form and text, while Builder appends a reply to one
 * buffer. A builder needs its calls in order: WriteHeader first, then names and records, with
 * EndRecord closing one record before the next BeginRecord, SetCounts once the totals are known,
 * and Finish last to move the bytes out. Offsets inside the builder count from base_, the end of
 * the headroom, except rdlen_at_, which is a raw buffer index.
 */
#include "dns/message.h"

#include <cstring>

namespace cwent::dns {

bool ParseHeader(std::span<const uint8_t> msg, Header* h) {
  if (msg.size() < kHeaderLen) return false;
  const uint8_t* p = msg.data();
  h->id = LoadBe16(p);
  h->flags = LoadBe16(p + 2);
  h->qdcount = LoadBe16(p + 4);
  h->ancount = LoadBe16(p + 6);
  h->nscount = LoadBe16(p + 8);
  h->arcount = LoadBe16(p + 10);
  return true;
}

// Labels are copied into q->name while pos walks msg, so the name comes out contiguous even when
// jumps scatter its source. q->name.len is set only on success; after false, the bytes may already
// be partly overwritten.
bool ParseQuestion(std::span<const uint8_t> msg, Question* q) {
  size_t pos = kHeaderLen;
  size_t run_start = kHeaderLen;  // where the label run holding pos began
  size_t end = 0;                 // the offset after the name, once known
  size_t n = 0;
  int hops = 0;
  for (;;) {
    if (pos >= msg.size()) return false;
    uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 2 > msg.size()) return false;
      size_t target = size_t{b & 0x3Fu} << 8 | msg[pos + 1];
      // With run_start at 12, the bytes C0 0C give target 12 and are refused, since following them
      // would read the same labels again.
      if (target >= run_start || ++hops > kMaxPointerHops) return false;
      // Type and class follow the first pointer in the question itself, so later jumps must not
      // move end.
      if (end == 0) end = pos + 2;
      pos = run_start = target;
      continue;
    }
    if (b & 0xC0) return false;  // 0x40 and 0x80: no such label types here
    if (b == 0) {
      if (n + 1 > kMaxNameLen) return false;
      q->name.bytes[n++] = 0;
      if (end == 0) end = pos + 1;
      break;
    }
    if (pos + 1 + b > msg.size()) return false;
    if (n + 1 + b + 1 > kMaxNameLen) return false;  // the label and the root byte after it
    std::memcpy(q->name.bytes.data() + n, msg.data() + pos, 1 + size_t{b});
    n += 1 + size_t{b};
    pos += 1 + size_t{b};
  }
  if (end + 4 > msg.size()) return false;
  q->name.len = n;
  q->qtype = LoadBe16(msg.data() + end);
  q->qclass = LoadBe16(msg.data() + end + 2);
  return true;
}

WireName LowerName(const WireName& in) {
  WireName out = in;
  size_t i = 0;
  while (i < out.len && out.bytes[i] != 0) {
    size_t len = out.bytes[i];
    // The second bound stops a length byte that claims more than the name holds.
    for (size_t j = i + 1; j <= i + len && j < out.len; ++j) {
      uint8_t& c = out.bytes[j];
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    }
    i += 1 + len;
  }
  return out;
}

// A label "a.b" followed by a label "c" comes out as a\046b.c. Other bytes, unprintable ones
// included, are copied unchanged.
size_t NameText(const WireName& name, std::array<char, kMaxNameText>& out) {
  size_t n = 0;
  size_t i = 0;
  while (i < name.len && name.bytes[i] != 0) {
    size_t len = name.bytes[i];
    if (n > 0) out[n++] = '.';
    for (size_t j = i + 1; j <= i + len && j < name.len; ++j) {
      char c = static_cast<char>(name.bytes[j]);
      if (c == '.' || c == '\\') {
        const char* esc = c == '.' ? "\\046" : "\\092";
        std::memcpy(out.data() + n, esc, 4);
        n += 4;
      } else {
        out[n++] = c;
      }
    }
    i += 1 + len;
  }
  return n;
}

// Both "" and "." give the root name, a single zero byte. A backslash is an ordinary byte here.
// After false, out may hold some labels but keeps its old len.
bool WireFromText(std::string_view text, WireName* out) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  size_t n = 0;
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLen) return false;
    if (n + 1 + label.size() + 1 > kMaxNameLen) return false;
    out->bytes[n++] = static_cast<uint8_t>(label.size());
    std::memcpy(out->bytes.data() + n, label.data(), label.size());
    n += label.size();
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return false;  // "a..": an empty label
  }
  out->bytes[n++] = 0;
  out->len = n;
  return true;
}

Builder::Builder(size_t headroom, size_t capacity) : base_(headroom) {
  buf_.reserve(headroom + capacity);
  buf_.resize(headroom);
}

void Builder::WriteHeader(const Header& h) {
  U16(h.id);
  U16(h.flags);
  U16(h.qdcount);
  U16(h.ancount);
  U16(h.nscount);
  U16(h.arcount);
}

void Builder::U16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void Builder::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

bool Builder::sameSuffix(size_t at, std::span<const uint8_t> suffix) const {
  size_t o = at, i = 0;
  int hops = 0;
  for (;;) {
    uint8_t b = buf_[base_ + o];
    if ((b & 0xC0) == 0xC0) {
      o = size_t{b & 0x3Fu} << 8 | buf_[base_ + o + 1];
      if (++hops > kMaxPointerHops) return false;
      continue;
    }
    if (i >= suffix.size() || suffix[i] != b) return false;
    if (b == 0) return true;
    if (i + 1 + b > suffix.size() || std::memcmp(buf_.data() + base_ + o + 1, suffix.data() + i + 1, b) != 0) {
      return false;
    }
    o += 1 + size_t{b};
    i += 1 + size_t{b};
  }
}

// With "home.cwent" written at offset 12, "x.home.cwent" becomes the label x and then C0 0C. The
// longest suffix is tried first, and a match ends the name without a root byte.
void Builder::WriteName(const WireName& name) {
  std::span<const uint8_t> w = name.view();
  size_t i = 0;
  while (i < w.size() && w[i] != 0) {
    std::span<const uint8_t> suffix = w.subspan(i);
    for (size_t t = 0; t < ntargets_; ++t) {
      if (sameSuffix(targets_[t], suffix)) {
        U16(static_cast<uint16_t>(0xC000 | targets_[t]));
        return;
      }
    }
    size_t at = pos();
    // A pointer carries 14 offset bits, so labels further out are written but not remembered as
    // targets. The same holds once the table is full.
    if (at < 0x3FFF && ntargets_ < targets_.size()) targets_[ntargets_++] = static_cast<uint16_t>(at);
    size_t len = std::min<size_t>(1 + w[i], w.size() - i);
    buf_.insert(buf_.end(), w.begin() + static_cast<std::ptrdiff_t>(i),
                w.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  buf_.push_back(0);
}

void Builder::BeginRecord(const WireName& owner, uint16_t type, uint16_t cls, uint32_t ttl) {
  WriteName(owner);
  U16(type);
  U16(cls);
  U32(ttl);
  // One slot holds the open length field, so records cannot nest.
  rdlen_at_ = buf_.size();
  U16(0);
}

void Builder::EndRecord() {
  // The 2 takes off the length field itself: after four data bytes the difference is 6 and 4 is
  // stored.
  StoreBe16(buf_.data() + rdlen_at_, static_cast<uint16_t>(buf_.size() - rdlen_at_ - 2));
}

void Builder::SetCounts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  uint8_t* p = buf_.data() + base_;
  StoreBe16(p + 4, qd);
  StoreBe16(p + 6, an);
  StoreBe16(p + 8, ns);
  StoreBe16(p + 10, ar);
}

}  // namespace cwent::dns
