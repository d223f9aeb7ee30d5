/*
 * Converts text between UTF-8 and UTF-16 one code point at a time and cuts it to lengths counted
 * in characters or units. The functions that walk UTF-8 share one decoder and advance by the width
 * it reports, which is at least 1, so they reach the end on malformed input too. Output in UTF-8
 * goes through one encoder, which replaces surrogates. The functions for zero-terminated texts add
 * a check for embedded NULs on top of the plain conversion.
 */
#include "tray/utf16.h"

#include <algorithm>

namespace cwent::tray {

char32_t DecodeUTF8(std::string_view s, size_t* width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *width = 1;
  if (b0 < 0x80) return b0;
  // Sequence length and the allowed range of the second byte, which rules
  // out overlong forms, surrogates and values above U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The mask strips the length marker: C3 A9 starts with c = 3, and the loop makes it (3 << 6) |
    // 0x29 = 0xE9.
    len = 2, c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0Fu;
    // E0 A0 80 is U+0800, the first code point that needs three bytes.
    lo = b0 == 0xE0 ? 0xA0 : lo;
    // ED 9F BF is U+D7FF; a second byte of A0 would start the surrogates at U+D800.
    hi = b0 == 0xED ? 0x9F : hi;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07u;
    // F0 90 80 80 is U+10000, the first code point that needs four bytes.
    lo = b0 == 0xF0 ? 0x90 : lo;
    hi = b0 == 0xF4 ? 0x8F : hi;
  } else {
    // A stray continuation byte (80 to BF), C0, C1, or F5 and above cannot start a sequence.
    return kReplacementChar;
  }
  if (s.size() < len) return kReplacementChar;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // The width is still 1 here, so decoding resumes at the very next byte: C3 followed by "a"
    // gives U+FFFD and then "a".
    if (b < min || b > max) return kReplacementChar;
    c = (c << 6) | (b & 0x3Fu);
  }
  *width = len;
  return c;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

size_t UnitsOf(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

size_t UTF16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w; i < s.size(); i += w) n += UnitsOf(DecodeUTF8(s.substr(i), &w));
  return n;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  // A sequence never yields more units than it has bytes (four bytes give two units), so this is
  // enough for the whole result.
  out.reserve(s.size());
  for (size_t i = 0, w; i < s.size(); i += w) {
    const char32_t c = DecodeUTF8(s.substr(i), &w);
    if (c > 0xFFFF) {
      // U+1F600 gives v = 0xF600, so the high half is 0xD800 + 0x3D = 0xD83D and the low half
      // 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = c - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendUTF8(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

std::string_view FirstChars(std::string_view s, size_t n, bool* cut) {
  size_t pos = 0;
  for (size_t k = 0, w; pos < s.size(); pos += w, ++k) {
    // Tested only while bytes remain, so a text of exactly n characters is not reported as cut.
    if (k == n) {
      *cut = true;
      return s.substr(0, pos);
    }
    DecodeUTF8(s.substr(pos), &w);
  }
  *cut = false;
  return s;
}

std::string clipUTF16(std::string_view text, size_t limit) {
  if (UTF16Length(text) <= limit) return std::string(text);
  std::string out;
  size_t units = 0;
  for (size_t i = 0, w; i < text.size(); i += w) {
    const char32_t c = DecodeUTF8(text.substr(i), &w);
    units += UnitsOf(c);
    // One unit stays reserved for the ellipsis: with a limit of 127 the kept characters take at
    // most 126.
    if (units + 1 > limit) break;
    AppendUTF8(out, c);
  }
  out += "\u2026";
  return out;
}

std::optional<std::u16string> UTF16FromString(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  return ToUTF16(s);
}

std::u16string utf16Ptr(std::string_view s) { return UTF16FromString(s).value_or(u"?"); }

void copyUTF16(std::span<char16_t> field, std::string_view s) {
  // Without this, field.size() - 1 would wrap around for an empty field.
  if (field.empty()) return;
  std::optional<std::u16string> u = UTF16FromString(s);
  if (!u) return;
  const size_t n = std::min(u->size(), field.size() - 1);
  std::copy_n(u->begin(), n, field.begin());
  field[n] = 0;
}

}  // namespace cwent::tray
