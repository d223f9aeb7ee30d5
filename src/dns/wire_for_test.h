/*
 * Builds DNS messages from small byte pieces and turns replies into strings that a test can
 * compare. The builders write numbers high byte first and are joined end to end, so a query is a
 * header, a name, a type and a class. Decoding moves one position through the message, with the
 * name reader advancing it past names, and stops at the first length that does not fit, keeping
 * what was read so far.
 */
#pragma once

// Test helpers: queries written byte by byte, and a reply decoder that shares
// no code with the codec under test.

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"

namespace cwent::dns::testing {

using Bytes = std::vector<uint8_t>;

// Header bytes: id, flags, then qdcount, ancount, nscount, arcount.
inline Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  return {uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd),
          uint8_t(an >> 8), uint8_t(an), uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}

// "a.b." as wire labels (the text split at dots; no escapes).
inline Bytes wireName(const std::string& text) {
  // "a.b." and "a.b" both give 1 a 1 b 0, as a missing last dot counts as the end. Pass an empty
  // text for the root: "." would write an empty label before the closing zero. Label lengths are
  // not checked.
  Bytes out;
  size_t i = 0;
  while (i < text.size()) {
    size_t dot = text.find('.', i);
    if (dot == std::string::npos) dot = text.size();
    out.push_back(uint8_t(dot - i));
    out.insert(out.end(), text.begin() + i, text.begin() + dot);
    i = dot + 1;
  }
  out.push_back(0);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// A standard query with RD set and one question.
inline Bytes query(const std::string& name, uint16_t qtype, uint16_t qclass = 1, uint16_t id = 0xbeef) {
  return cat({header(id, 0x0100, 1), wireName(name), u16(qtype), u16(qclass)});
}

struct Decoded {
  // Becomes true only when all counted entries were read and no byte is left over, so check it
  // before trusting the lists.
  bool ok = false;
  uint16_t id = 0, flags = 0;
  std::vector<std::string> question;  // "name type class"
  std::vector<std::string> answer, authority, additional;
  uint16_t rcode() const { return flags & 0xf; }
  bool aa() const { return flags & 0x0400; }
};

// Follows pointers anywhere (backward only; at most 64 hops).
inline bool readName(const Bytes& m, size_t* pos, std::string* out) {
  size_t p = *pos;
  bool jumped = false;
  out->clear();
  for (int hops = 0; hops < 64;) {
    if (p >= m.size()) return false;
    uint8_t b = m[p];
    if ((b & 0xc0) == 0xc0) {
      if (p + 1 >= m.size()) return false;
      // The low 14 bits are an offset from the start of the message: c0 0c gives 12, the first
      // byte after the header.
      size_t t = (size_t(b & 0x3f) << 8) | m[p + 1];
      // Going backward does not by itself rule out a loop: a label at 12 followed by a pointer at
      // 14 to 12 goes round until the hop limit ends it.
      if (t >= p) return false;
      // The caller goes on after the first pointer, however many more are followed.
      if (!jumped) *pos = p + 2;
      jumped = true;
      p = t;
      ++hops;
      continue;
    }
    if (b == 0) {
      if (!jumped) *pos = p + 1;
      if (out->empty()) *out = ".";
      return true;
    }
    // Bytes from 0x40 to 0xbf are neither a label length nor a pointer and are refused.
    if (b > 63 || p + 1 + b > m.size()) return false;
    out->append(reinterpret_cast<const char*>(&m[p + 1]), b);
    out->push_back('.');
    p += 1 + b;
  }
  return false;
}

inline Decoded decode(const Bytes& m) {
  Decoded d;
  if (m.size() < 12) return d;
  auto rd16 = [&](size_t p) { return uint16_t(m[p] << 8 | m[p + 1]); };
  d.id = rd16(0);
  d.flags = rd16(2);
  size_t pos = 12;
  std::string name;
  for (int i = 0; i < rd16(4); ++i) {
    if (!readName(m, &pos, &name) || pos + 4 > m.size()) return d;
    d.question.push_back(base::Sprintf("%s %d %d", name, rd16(pos), rd16(pos + 2)));
    pos += 4;
  }
  std::vector<std::string>* sections[] = {&d.answer, &d.authority, &d.additional};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < rd16(6 + 2 * s); ++i) {
      // The ten bytes are type, class, a four-byte TTL and the data length.
      if (!readName(m, &pos, &name) || pos + 10 > m.size()) return d;
      uint16_t type = rd16(pos), cls = rd16(pos + 2), rdlen = rd16(pos + 8);
      uint32_t ttl = uint32_t(rd16(pos + 4)) << 16 | rd16(pos + 6);
      pos += 10;
      size_t end = pos + rdlen;
      if (end > m.size()) return d;
      std::string rdata;
      if (type == 1 && rdlen == 4) {
        rdata = base::Sprintf("A %d.%d.%d.%d", m[pos], m[pos + 1], m[pos + 2], m[pos + 3]);
      } else if (type == 12) {
        size_t p = pos;
        // The name may point back outside the record, but its bytes in place must end exactly
        // where the data length says.
        if (!readName(m, &p, &rdata) || p != end) return d;
        rdata = "PTR " + rdata;
      } else if (type == 6) {
        size_t p = pos;
        std::string mname, rname;
        // Five 32-bit numbers follow the two names, hence the 20 bytes.
        if (!readName(m, &p, &mname) || !readName(m, &p, &rname) || p + 20 != end) return d;
        auto rd32 = [&](size_t q) { return uint32_t(rd16(q)) << 16 | rd16(q + 2); };
        rdata = base::Sprintf("SOA %s %s %d %d %d %d %d", mname, rname, rd32(p), rd32(p + 4), rd32(p + 8),
                              rd32(p + 12), rd32(p + 16));
      } else {
        rdata = base::Sprintf("TYPE%d", type);
      }
      sections[s]->push_back(base::Sprintf("%s %d %s%s", name, ttl, cls == 1 ? "IN " : "CLASS? ", rdata));
      pos = end;
    }
  }
  d.ok = pos == m.size();
  return d;
}

}  // namespace cwent::dns::testing
