#pragma once

// The DNS wire format, as far as the responder needs it: the header, one
// question (names decompressed under strict rules) and a reply builder with
// case-sensitive name compression.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace cwent::dns {

inline constexpr size_t kHeaderLen = 12;
// A name on the wire, labels and root byte, decompressed.
inline constexpr size_t kMaxNameLen = 255;
inline constexpr size_t kMaxLabelLen = 63;
// A second guard beside the strictly decreasing pointers.
inline constexpr int kMaxPointerHops = 127;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassCH = 3;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;
inline constexpr uint16_t kOpcodeMask = 0x7800;

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeFormErr = 1;
inline constexpr uint16_t kRcodeNXDomain = 3;
inline constexpr uint16_t kRcodeNotImp = 4;
inline constexpr uint16_t kRcodeRefused = 5;

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, AD, CD, rcode
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

// A name in uncompressed wire form: length-prefixed labels and the root byte.
struct WireName {
  std::array<uint8_t, kMaxNameLen> bytes{};
  size_t len = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), len}; }
};

struct Question {
  WireName name;  // the labels as received, in their original case
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};

// false when the message is shorter than a header.
bool ParseHeader(std::span<const uint8_t> msg, Header* h);

// The first question, which starts right after the header. Refuses label
// types 0x40 and 0x80, labels or names running past the message, names over
// 255 bytes, and compression pointers that do not point strictly below the
// start of the label run holding them (so every jump goes lower than the one
// before) or that take more than kMaxPointerHops jumps.
bool ParseQuestion(std::span<const uint8_t> msg, Question* q);

// ASCII letters of every label lower-cased; length bytes are untouched.
WireName LowerName(const WireName& in);

// The presentation text of a name without its final dot: labels joined by
// ".", a "." or "\" inside a label written as \046 or \092, so that such a
// label never reads as two. The root name gives "". Returns the length
// written into out (sized for the worst case, 4 bytes per name byte).
inline constexpr size_t kMaxNameText = 4 * kMaxNameLen;
size_t NameText(const WireName& name, std::array<char, kMaxNameText>& out);

// Text to wire form, fully qualified (a final dot is implied when missing).
// false for an empty label, a label over 63 bytes or a name over 255 bytes.
bool WireFromText(std::string_view text, WireName* out);

// Builds one message. headroom bytes are kept free before the message (for
// the IPv4 and UDP headers of the packet that carries it); offsets and
// compression pointers count from the message start.
class Builder {
 public:
  explicit Builder(size_t headroom = 0, size_t capacity = 512);

  void WriteHeader(const Header& h);
  // A name, compressed against the names written so far by exact byte
  // comparison: a suffix is shared only when its letters match in case too.
  void WriteName(const WireName& name);
  void U16(uint16_t v);
  void U32(uint32_t v);
  // A resource record's fixed part with its RDLENGTH left open; EndRecord
  // fills it in from what was written since.
  void BeginRecord(const WireName& owner, uint16_t type, uint16_t cls, uint32_t ttl);
  void EndRecord();
  // Sets the four counts in the header written first.
  void SetCounts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar);

  std::vector<uint8_t> Finish() && { return std::move(buf_); }

 private:
  size_t pos() const { return buf_.size() - base_; }
  bool sameSuffix(size_t at, std::span<const uint8_t> suffix) const;

  std::vector<uint8_t> buf_;
  size_t base_;
  size_t rdlen_at_ = 0;
  // Message offsets of the labels written in full, the compression targets.
  std::array<uint16_t, 64> targets_{};
  size_t ntargets_ = 0;
};

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  StoreBe16(p, static_cast<uint16_t>(v >> 16));
  StoreBe16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace cwent::dns
