#pragma once

// A reader for the PNG and icon files our writer makes (stored deflate
// blocks only), written apart from the writer so the tests check its output
// against the formats, not against itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cwent::tray::testing {

inline uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t LE32(const uint8_t* p) { return LE16(p) | LE16(p + 2) << 16; }

// The bitwise CRC-32 of PNG chunks (no table).
inline uint32_t SlowCRC32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// The data of a zlib stream of stored blocks; none when it is anything else
// or its checksum is wrong.
inline std::optional<std::vector<uint8_t>> InflateStored(const std::vector<uint8_t>& z) {
  if (z.size() < 6 || (z[0] * 256 + z[1]) % 31 != 0 || (z[0] & 0x0F) != 8) return std::nullopt;
  std::vector<uint8_t> out;
  size_t i = 2;
  for (bool last = false; !last;) {
    if (i + 5 > z.size() || (z[i] & 0x06) != 0) return std::nullopt;
    last = z[i] & 1;
    const uint32_t len = LE16(&z[i + 1]), nlen = LE16(&z[i + 3]);
    if ((len ^ 0xFFFF) != nlen || i + 5 + len > z.size()) return std::nullopt;
    out.insert(out.end(), z.begin() + i + 5, z.begin() + i + 5 + len);
    i += 5 + len;
  }
  if (i + 4 != z.size()) return std::nullopt;
  uint32_t a = 1, b = 0;
  for (uint8_t v : out) a = (a + v) % 65521, b = (b + a) % 65521;
  if (BE32(&z[i]) != (b << 16 | a)) return std::nullopt;
  return out;
}

struct DecodedPNG {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::string error;
};

// An 8-bit RGBA, non-interlaced PNG with unfiltered rows.
inline DecodedPNG DecodePNG(const uint8_t* p, size_t n) {
  DecodedPNG d;
  static const uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n < 8 || !std::equal(kSig, kSig + 8, p)) return d.error = "no signature", d;
  std::vector<uint8_t> idat;
  bool end = false;
  for (size_t i = 8; !end;) {
    if (i + 12 > n) return d.error = "truncated", d;
    const uint32_t len = BE32(p + i);
    if (i + 12 + len > n) return d.error = "chunk too long", d;
    const std::string type(reinterpret_cast<const char*>(p + i + 4), 4);
    if (SlowCRC32(p + i + 4, 4 + len) != BE32(p + i + 8 + len)) return d.error = "bad CRC in " + type, d;
    const uint8_t* data = p + i + 8;
    if (type == "IHDR") {
      d.width = BE32(data), d.height = BE32(data + 4);
      if (len != 13 || data[8] != 8 || data[9] != 6 || data[10] || data[11] || data[12]) return d.error = "IHDR", d;
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      end = true;
      if (i + 12 != n) return d.error = "bytes after IEND", d;
    }
    i += 12 + len;
  }
  auto raw = InflateStored(idat);
  if (!raw) return d.error = "IDAT is not a valid stored zlib stream", d;
  const size_t row = 4 * size_t(d.width);
  if (raw->size() != (row + 1) * d.height) return d.error = "IDAT size", d;
  for (uint32_t y = 0; y < d.height; ++y) {
    if ((*raw)[y * (row + 1)] != 0) return d.error = "filtered row", d;
    d.rgba.insert(d.rgba.end(), raw->begin() + y * (row + 1) + 1, raw->begin() + (y + 1) * (row + 1));
  }
  return d;
}

}  // namespace cwent::tray::testing
