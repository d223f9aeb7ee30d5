/*
 * Turns bytes into Base64 text and back for three variants that differ only in alphabet and
 * padding. Each variant is a table object built on first use, and the public functions pass theirs
 * to one shared encoder and one shared decoder. The decoder returns either the whole result or an
 * error with a byte position, so bytes decoded before a fault never reach the caller.
 */
#include "base/base64.h"

#include <array>

#include "base/format.h"

namespace cwent::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a real entry, since those run from 0 to 63. '=', CR and LF carry it too, so
// Decode sorts them out after the lookup fails.
constexpr uint8_t kInvalid = 0xFF;

struct Encoding {
  const char* alphabet;
  bool padded;
  std::array<uint8_t, 256> decode;
};

Encoding MakeEncoding(const char* alphabet, bool padded) {
  Encoding e{alphabet, padded, {}};
  e.decode.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) e.decode[static_cast<unsigned char>(alphabet[i])] = i;
  return e;
}

// Built on the first call and then shared; C++ makes the initialisation of a local static
// thread-safe, so callers need no lock.
const Encoding& Std() {
  static const Encoding e = MakeEncoding(kStdAlphabet, true);
  return e;
}
const Encoding& RawStd() {
  static const Encoding e = MakeEncoding(kStdAlphabet, false);
  return e;
}
const Encoding& RawURL() {
  static const Encoding e = MakeEncoding(kURLAlphabet, false);
  return e;
}

std::string Encode(const Encoding& enc, const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out += enc.alphabet[v >> 18 & 0x3F];
    out += enc.alphabet[v >> 12 & 0x3F];
    out += enc.alphabet[v >> 6 & 0x3F];
    out += enc.alphabet[v & 0x3F];
  }
  size_t rest = n - i;
  if (rest == 0) return out;
  // One or two bytes are left. For "fo" v is 0x666f00, which gives the indexes 25, 38 and 60, so
  // "Zm8", and padding adds one '='.
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  out += enc.alphabet[v >> 18 & 0x3F];
  out += enc.alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += enc.alphabet[v >> 6 & 0x3F];
    if (enc.padded) out += '=';
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Go's decoder, one quantum of up to four characters at a time.
Result<std::vector<uint8_t>> Decode(const Encoding& enc, std::string_view src) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Input ended inside a quantum. One character holds only 6 bits, less than a byte, and a
        // padded form must be filled up with '='; "Zm9vY" fails at 5 - 1 = 4.
        if (j == 1 || enc.padded) return Corrupt(si - j);
        dlen = j;
        break;
      }
      char in = src[si++];
      // The cast keeps characters from 0x80 up from becoming negative indexes where char is
      // signed.
      uint8_t v = enc.decode[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        --j;  // wraps at j == 0 and comes back to 0 with the loop's ++j
        continue;
      }
      if (!enc.padded || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three characters of the quantum.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {  // "==" expected; the first one is consumed
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Padding ends the data, so anything but line breaks after it is an error, returned once
      // this quantum is unpacked.
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      break;
    }
    // Missing characters count as zero and dlen decides how many bytes are real. "Zh" gives
    // 0x661000: only 0x66 is kept, and the stray bit below it is dropped.
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    if (dlen >= 2) out.push_back(static_cast<uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
    if (dlen >= 4) out.push_back(static_cast<uint8_t>(val));
    if (trailing_garbage) return Corrupt(garbage_at);
  }
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string EncodeStd(std::span<const uint8_t> data) { return Encode(Std(), data.data(), data.size()); }
std::string EncodeStd(std::string_view data) { return EncodeStd(AsBytes(data)); }
Result<std::vector<uint8_t>> DecodeStd(std::string_view text) { return Decode(Std(), text); }

std::string EncodeRawStd(std::span<const uint8_t> data) { return Encode(RawStd(), data.data(), data.size()); }
std::string EncodeRawStd(std::string_view data) { return EncodeRawStd(AsBytes(data)); }
Result<std::vector<uint8_t>> DecodeRawStd(std::string_view text) { return Decode(RawStd(), text); }

std::string EncodeRawURL(std::span<const uint8_t> data) { return Encode(RawURL(), data.data(), data.size()); }
std::string EncodeRawURL(std::string_view data) { return EncodeRawURL(AsBytes(data)); }
Result<std::vector<uint8_t>> DecodeRawURL(std::string_view text) { return Decode(RawURL(), text); }

std::string BytesToString(std::span<const uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace cwent::base
