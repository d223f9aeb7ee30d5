/*
 * Formats text from a printf-style format and a list of typed arguments, following Go's fmt rules
 * for verbs, flags and error markers, and offers rune-aware quoting, log cleaning and padding.
 * SprintfArgs and ErrorfArgs each build a Printer and call Run, which parses a directive into the
 * shared Spec f_ and hands the argument to PrintArg; that picks a formatter by kind, and the text
 * gathers in out_. A verb that does not suit its argument goes to BadVerb, which prints a marker
 * in the output rather than failing. ErrorfArgs must call Run before it reads first_wrapped. The
 * rune decoder underlies the quoting, the truncation and the width counts, so they agree on how
 * malformed bytes are counted.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace cwent::base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
// Index 16 holds the letter of the 0x prefix, so passing one digits pointer sets the case of both
// the digits and the prefix.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Decodes one rune the way Go does: an invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF is U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t* width) {
  // The caller must pass a non-empty view, since the first byte is read unchecked. Width is set to
  // 1 here and raised only after full success, so each early return consumes exactly one byte and
  // decoding loops always advance.
  const auto b0 = static_cast<unsigned char>(s[0]);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  // Bounds for the second byte only; later bytes use the plain 0x80 to 0xBF range. E0 with a low
  // bound of A0 and F0 with 90 shut out overlong forms, ED with a high bound of 9F shuts out
  // surrogates, and F4 with 8F stops at U+10FFFF. The lead bytes C0, C1 and F5 upwards match no
  // branch below.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  if (s.size() < need + 1) return kRuneError;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kRuneError;
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 and then to
    // 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  *width = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing invalid values first means the branches below encode only valid scalar values, in
  // one to four bytes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Without
// the full Unicode tables this rejects what matters for display: controls,
// format characters (bidi overrides, zero-width, BOM), non-ASCII spaces and
// line separators, surrogates, private use, noncharacters and the large
// unassigned planes.
bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;
  struct Range {
    char32_t lo, hi;
  };
  // The bounds are inclusive at both ends, and the list is scanned in full for a printable rune,
  // so entry order does not affect the result.
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0x32400, 0xE00FF},
      {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  return r <= 0x10FFFF;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// Go's appendEscapedRune. quote is the delimiter to backslash (it and '\\'),
// or 0 to leave both alone.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This has to come before the printable test, because the quote and the backslash are themselves
  // printable and would otherwise be copied bare, ending the quoted text early.
  if (quote != 0 && (r == static_cast<char32_t>(quote) || r == '\\')) {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  const bool wide = r >= 0x10000;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    size_t width;
    const char32_t r = DecodeRune(s, &width);
    // U+FFFD alone does not prove bad input, because a properly encoded one decodes to the same
    // value with width 3. Testing the width as well keeps that character as text, while a
    // malformed byte is shown by its own value, such as \xff.
    if (width == 1 && r == kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    s.remove_prefix(width);
  }
  out += quote;
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out += '\'';
  return out;
}

// A backquoted string has no escapes, so text qualifies only if it can stand there exactly as it
// is. Malformed bytes, the byte order mark, a backquote, DEL and controls other than tab all rule
// it out; the empty string qualifies.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    size_t width;
    const char32_t r = DecodeRune(s, &width);
    if (width == 1 && r == kRuneError) return false;
    if (r == 0xFEFF || r == '`' || r == 0x7F || (r < ' ' && r != '\t')) return false;
    s.remove_prefix(width);
  }
  return true;
}

// One directive's flags, width and precision, and the printing of one
// argument under them; modelled on Go's fmt so the output matches it.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // Run moves the # flag here for %v, so that %#v quotes strings without also switching on the 0x
  // or 0 prefixes that sharp controls for numbers.
  bool sharp_v = false;
  bool wid_present = false, prec_present = false;
  // These count only when the matching present flag is set. Run turns a negative width into minus
  // plus a positive width, and refuses a negative precision, so the formatters can rely on both
  // being zero or more.
  int wid = 0, prec = 0;
};

// Holds the state of a single formatting run. Run moves out_ to its caller and never resets
// first_wrapped_, so create a new Printer for each call, as both entry points do.
class Printer {
 public:
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  std::string Run(std::string_view format, std::span<const FmtArg> args);
  // Index of the argument matched by the first %w, or -1.
  int first_wrapped() const { return first_wrapped_; }

 private:
  void PrintArg(const FmtArg& a, char32_t verb);
  void BadVerb(const FmtArg* a, char32_t verb);
  void WritePadding(int n);
  void Pad(std::string_view b);
  // Turns zero filling off for one call and then restores it, because f_ is shared and the rest of
  // the directive may still need the flag.
  void PadNoZero(std::string_view b) {
    const bool old = f_.zero;
    f_.zero = false;
    Pad(b);
    f_.zero = old;
  }
  void FmtInteger(uint64_t u, bool is_signed, int base, char32_t verb, const char* digits);
  void FmtIntegerVerb(uint64_t u, bool is_signed, char32_t verb, const FmtArg& a);
  void FmtString(std::string_view s, char32_t verb, const FmtArg& a);
  void FmtSx(std::string_view s, const char* digits);
  void FmtFloat(double v, char32_t verb, int prec);
  void FmtFloatVerb(double v, char32_t verb, const FmtArg& a);
  std::string_view Truncate(std::string_view s) const;

  bool wrap_errs_;
  int first_wrapped_ = -1;
  // Set while BadVerb prints the offending value, so PrintArg chooses plain forms for errors,
  // durations and times.
  bool erroring_ = false;
  bool f32_ = false;  // the argument being printed is a float: shorter shortest forms
  Spec f_;
  std::string out_;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view b) {
  if (!f_.wid_present || f_.wid == 0) {
    out_ += b;
    return;
  }
  // Width is measured in runes, not bytes, so a two-byte letter such as é under %3s gets two
  // spaces. Text wider than the field makes this negative, and WritePadding then writes nothing;
  // text is never cut here.
  const int width = f_.wid - static_cast<int>(RuneCount(b));
  if (!f_.minus) {
    WritePadding(width);
    out_ += b;
  } else {
    out_ += b;
    WritePadding(width);
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  size_t pos = 0;
  for (int n = 0; pos < s.size(); ++n) {
    // The test precedes decoding, so precision 0 gives an empty view and a cut always falls
    // between runes. For "héllo" under %.2s, pos runs 0, 1, 3, and the first three bytes, "hé",
    // are returned.
    if (n == f_.prec) return s.substr(0, pos);
    size_t width;
    DecodeRune(s.substr(pos), &width);
    pos += width;
  }
  return s;
}

void Printer::FmtInteger(uint64_t u, bool is_signed, int base, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Unsigned negation wraps, so the smallest int64 correctly gives 2^63, which a signed negation
  // could not represent.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      // WritePadding consults f_.zero, so the flag is dropped for the moment; otherwise %05.0d of
      // 0 would print zeros instead of blanks.
      const bool old = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is treated as a minimum digit count. For -42 under %06d, prec is 6 less 1 for
    // the sign, the digits become 00042, and the result is -00042. An explicit precision takes the
    // other branch, so the 0 flag then has no effect on the digits.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string rev;  // built back to front
  // A do loop, so that zero still yields one digit.
  do {
    rev += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  // The number is reversed at the end, so prefixes are appended backwards and the sign comes last.
  // 255 under %#x goes from "ff" to "ffx0" and is then read back as 0xff. The prefix is not
  // deducted from the zero fill: %#06x of 255 gives 0x0000ff.
  if (f_.sharp) {
    if (base == 2) {
      rev += 'b';
      rev += '0';
    } else if (base == 8) {
      // Octal needs just one leading zero, so none is added when the value is 0 or the fill has
      // already supplied one.
      if (rev.back() != '0') rev += '0';
    } else if (base == 16) {
      rev += digits[16];
      rev += '0';
    }
  }
  if (verb == 'O') {
    rev += 'o';
    rev += '0';
  }
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  const std::string num(rev.rbegin(), rev.rend());
  PadNoZero(num);  // zero padding was done above as precision
}

void Printer::FmtIntegerVerb(uint64_t u, bool is_signed, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(u, is_signed, 10, verb, kLowerHex); return;
    case 'b': FmtInteger(u, is_signed, 2, verb, kLowerHex); return;
    case 'o':
    case 'O': FmtInteger(u, is_signed, 8, verb, kLowerHex); return;
    case 'x': FmtInteger(u, is_signed, 16, verb, kLowerHex); return;
    case 'X': FmtInteger(u, is_signed, 16, verb, kUpperHex); return;
    case 'c': {
      std::string s;
      // Negative values and values above U+10FFFF are replaced before narrowing to char32_t, since
      // the cast could otherwise turn a huge 64-bit number into an unrelated valid rune.
      const bool valid = !(is_signed && static_cast<int64_t>(u) < 0) && u <= 0x10FFFF;
      AppendRune(s, valid ? static_cast<char32_t>(u) : kRuneError);
      Pad(s);
      return;
    }
    case 'q': {
      const bool valid = !(is_signed && static_cast<int64_t>(u) < 0) && u <= 0x10FFFF;
      Pad(QuoteRune(valid ? static_cast<char32_t>(u) : kRuneError));
      return;
    }
    default: BadVerb(&a, verb); return;
  }
}

// Writes a string as hex. Precision here limits input bytes, not runes or output digits, which is
// why FmtString passes the string without truncating it. The output length is worked out first, so
// padding can go straight into out_ without a temporary string.
void Printer::FmtSx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) length = static_cast<size_t>(f_.prec);
  int width = 2 * static_cast<int>(length);
  if (width == 0) {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  // With the space flag each byte stands apart, and # then prefixes every byte instead of the
  // whole. Three bytes take 8 columns under "% x" (ab cd ef) and 3*4+2 = 14 under "% #x" (0xab
  // 0xcd 0xef).
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtString(std::string_view s, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        Pad(Quote(s));
        return;
      }
      [[fallthrough]];
    case 's': Pad(Truncate(s)); return;
    case 'x': FmtSx(s, kLowerHex); return;
    case 'X': FmtSx(s, kUpperHex); return;
    case 'q': {
      // Truncation comes before quoting, so precision counts runes of the source and can't cut an
      // escape or drop the closing quote.
      const std::string_view t = Truncate(s);
      if (f_.sharp && CanBackquote(t)) {
        Pad("`" + std::string(t) + "`");
      } else {
        Pad(QuoteWith(t, '"', f_.plus));
      }
      return;
    }
    default: BadVerb(&a, verb); return;
  }
}

// Decimal digits of a double (no leading or trailing zeros) with the decimal
// point position: value = 0.d1d2d3... * 10^dp. Zero has no digits.
struct Decimal {
  std::string d;
  int dp = 0;
};

// Parses the "d.ddde±XX" form std::to_chars writes for chars_format::scientific.
Decimal DecimalFromScientific(std::string_view sci) {
  Decimal dec;
  if (!sci.empty() && sci[0] == '-') sci.remove_prefix(1);
  // The input must contain an 'e', as the scientific form of a finite number does; the loop and
  // the exponent parse both index from it without a check.
  const size_t e = sci.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') dec.d += sci[i];
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but not a plus, so a plus is skipped and a minus is left
  // in place.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  if (dec.d.empty()) return dec;
  // The scientific form has one digit before the point, while Decimal places the point before the
  // first digit, hence the extra 1: 1.2345e+03 becomes digits 12345 with dp 4.
  dec.dp = exp + 1;
  return dec;
}

void AppendE(std::string& out, const Decimal& dec, int prec, char e) {
  const int nd = static_cast<int>(dec.d.size());
  out += nd != 0 ? dec.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Takes the digits that exist and fills the rest with zeros. For 1.5 with prec 6, m is 2, so
    // "5" is copied and five zeros follow, giving 1.500000e+00. A prec of 0 or less leaves out the
    // point as well.
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(dec.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += e;
  int exp = nd == 0 ? 0 : dec.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, so 6 is written as 06 while 100 stays as it is.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Decimal& dec, int prec) {
  const int nd = static_cast<int>(dec.d.size());
  if (dec.dp > 0) {
    int m = std::min(nd, dec.dp);
    out.append(dec.d, 0, static_cast<size_t>(m));
    for (; m < dec.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is the index in d of the i-th digit after the point. It is negative for zeros between
      // the point and the first digit, and past nd for trailing zeros. For 0.00012, d is 12 and dp
      // is -3, so the first three places are zeros and the fourth reads d[0].
      const int j = dec.dp + i - 1;
      out += (j >= 0 && j < nd) ? dec.d[static_cast<size_t>(j)] : '0';
    }
  }
}

// Go's strconv.FormatFloat(v, fmt, prec, 64) with fmt one of e E f F g G;
// prec < 0 is the shortest representation that reads back exactly (as a
// float when f32, as Go does for float32).
std::string FormatFloat(double v, char fmt, int prec, bool f32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit rather than v < 0, so negative zero keeps its sign. From here on the conversions work
  // on the absolute value.
  if (std::signbit(v)) out += '-';
  // The to_chars results are used without looking at their error code, so the buffer must always
  // be big enough. A double has at most 309 digits before the point, and the shortest fixed form
  // of a tiny one stays below 400 characters; an explicit precision adds its own length.
  std::vector<char> buf(static_cast<size_t>(400 + std::max(prec, 0)));
  char* const first = buf.data();
  char* const last = buf.data() + buf.size();
  const bool shortest = prec < 0;
  const double a = std::fabs(v);
  auto shortest_chars = [&](std::chars_format cf) {
    // The cast to float picks the overload that searches for the shortest text that reads back as
    // that float. A float 0.1 widened to double would otherwise print many more digits.
    return f32 ? std::to_chars(first, last, static_cast<float>(a), cf) : std::to_chars(first, last, a, cf);
  };
  if (fmt == 'f' || fmt == 'F') {
    const auto r = shortest ? shortest_chars(std::chars_format::fixed)
                            : std::to_chars(first, last, a, std::chars_format::fixed, prec);
    out.append(first, r.ptr);
    return out;
  }
  if (fmt == 'e' || fmt == 'E') {
    const auto r = shortest ? shortest_chars(std::chars_format::scientific)
                            : std::to_chars(first, last, a, std::chars_format::scientific, prec);
    const Decimal dec = DecimalFromScientific(std::string_view(first, static_cast<size_t>(r.ptr - first)));
    AppendE(out, dec, shortest ? static_cast<int>(dec.d.size()) - 1 : prec, fmt);
    return out;
  }
  // 'g' / 'G'
  if (!shortest && prec == 0) prec = 1;
  // In this form precision means significant digits, and one of them stands before the point,
  // hence prec - 1; the zero case was raised to 1 above to keep this from going negative.
  const auto r = shortest ? shortest_chars(std::chars_format::scientific)
                          : std::to_chars(first, last, a, std::chars_format::scientific, prec - 1);
  const Decimal dec = DecimalFromScientific(std::string_view(first, static_cast<size_t>(r.ptr - first)));
  const int nd = static_cast<int>(dec.d.size());
  if (shortest) prec = nd;
  int eprec = prec;
  if (eprec > nd && nd >= dec.dp) eprec = nd;
  // The shortest form switches to an exponent at a fixed limit, whatever its digit count. 100000
  // has exp 5 and prints in full, while 1000000 has exp 6 and prints as 1e+06.
  if (shortest) eprec = 6;
  const int exp = dec.dp - 1;
  if (nd != 0 && (exp < -4 || exp >= eprec)) {
    if (prec > nd) prec = nd;
    AppendE(out, dec, prec - 1, fmt == 'G' ? 'E' : 'e');
    return out;
  }
  // Drops trailing zeros from the fraction, then turns significant digits into decimal places. For
  // 1234.5, nd is 5 and dp is 4, so one place is printed. When dp is larger, as in 100000, the
  // count is clamped to 0 and AppendF fills in the integer zeros.
  if (prec > dec.dp) prec = nd;
  AppendF(out, dec, std::max(prec - dec.dp, 0));
  return out;
}

void Printer::FmtFloat(double v, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, static_cast<char>(verb), prec, f32_);
  // Every number gets a sign character for now, so num[1] below is always the first character of
  // the value itself. The plus is removed at the end unless a flag asked for it.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    // NaN shows a sign position only when a flag asks for one; an infinity keeps its plus sign
    // even without the flag.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    PadNoZero(num);
    return;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloatVerb(double v, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v': FmtFloat(v, 'g', -1); return;
    case 'g':
    case 'G': FmtFloat(v, verb, -1); return;
    case 'e':
    case 'E':
    case 'f':
    case 'F': FmtFloat(v, verb, 6); return;
    default: BadVerb(&a, verb); return;
  }
}

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kDouble: return a.is_float32() ? "float32" : "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kDuration: return "time.Duration";
    case FmtArg::Kind::kTime: return "time.Time";
  }
  return "?";
}

bool IsNilError(const FmtArg& a) { return a.kind() == FmtArg::Kind::kError && a.err().ok(); }

// Writes a marker such as %!t(int=7), with the value still under the directive's width and flags.
// It calls back into PrintArg with 'v', which each kind there accepts, so the recursion stops
// after one level. A null pointer or an argument holding no error prints as <nil>.
void Printer::BadVerb(const FmtArg* a, char32_t verb) {
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (a != nullptr && !IsNilError(*a)) {
    out_ += TypeName(*a);
    out_ += '=';
    PrintArg(*a, 'v');
  } else {
    out_ += "<nil>";
  }
  out_ += ')';
  erroring_ = false;
}

void Printer::PrintArg(const FmtArg& a, char32_t verb) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: FmtString(a.str(), verb, a); return;
    case FmtArg::Kind::kInt: FmtIntegerVerb(static_cast<uint64_t>(a.i()), true, verb, a); return;
    case FmtArg::Kind::kUint: FmtIntegerVerb(a.u(), false, verb, a); return;
    case FmtArg::Kind::kDouble:
      // Set before each float is printed, because the member keeps the value left by the previous
      // float argument.
      f32_ = a.is_float32();
      FmtFloatVerb(a.d(), verb, a);
      return;
    case FmtArg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.i() != 0 ? "true" : "false");
      } else {
        BadVerb(&a, verb);
      }
      return;
    case FmtArg::Kind::kError:
      // An argument with no error has a value only for %v. Other verbs pass a null pointer to
      // BadVerb, so %d gives %!d(<nil>) with no type name.
      if (a.err().ok()) {
        if (verb == 'v') {
          Pad("<nil>");
        } else {
          BadVerb(nullptr, verb);
        }
        return;
      }
      if (verb == 'w') verb = 'v';
      if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        FmtString(a.err().message(), verb, a);
      } else if (erroring_) {
        Pad(a.err().message());
      } else {
        BadVerb(&a, verb);
      }
      return;
    case FmtArg::Kind::kDuration:
      // Text verbs print the duration's own string; the rest treat it as a count of nanoseconds.
      // An unsuitable verb comes back here with erroring_ set, so one second under %t prints
      // %!t(time.Duration=1000000000).
      if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        FmtString(Duration::Nanoseconds(a.i()).String(), verb, a);
      } else {
        FmtIntegerVerb(static_cast<uint64_t>(a.i()), true, verb, a);
      }
      return;
    case FmtArg::Kind::kTime:
      if (erroring_ || verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtString(a.time().FormatRFC3339Nano(), erroring_ ? 's' : verb, a);
      } else {
        BadVerb(&a, verb);
      }
      return;
  }
}

// Go's parsenum: a run of digits, refused when absurdly large.
bool ParseNum(std::string_view s, size_t& i, int& num) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  num = 0;
  bool ok = true;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The test sees the number before the next digit is added, so values up to 10000009 pass and
    // num cannot overflow. Digits of a refused number are still consumed, so they aren't taken for
    // the verb. With no digits at all, i and num are left untouched.
    if (num > 1000000) ok = false;  // keep consuming, but refuse
    if (ok) num = num * 10 + (s[i] - '0');
  }
  if (!ok) num = 0;
  return ok;
}

std::string Printer::Run(std::string_view format, std::span<const FmtArg> args) {
  size_t arg_num = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) out_ += format.substr(last, i - last);
    if (i >= end) break;
    ++i;  // the '%'
    // Each directive starts from a clean state, so flags, width and precision never carry over
    // from the one before.
    f_ = Spec{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Together with the '-' case this makes left alignment win whichever flag comes first,
        // since zeros after a number would change its value.
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      // Width from the argument list.
      ++i;
      // A width must be a signed integer argument within a million either way. A negative one
      // means left alignment, so -5 acts like the flags and width in %-5d. The argument is used up
      // even when it is refused, so the verb takes the next one.
      if (arg_num < args.size() && args[arg_num].kind() == FmtArg::Kind::kInt &&
          args[arg_num].i() >= -1000000 && args[arg_num].i() <= 1000000) {
        f_.wid = static_cast<int>(args[arg_num].i());
        f_.wid_present = true;
        if (f_.wid < 0) {
          f_.minus = true;
          f_.zero = false;
          f_.wid = -f_.wid;
        }
      } else {
        out_ += "%!(BADWIDTH)";
      }
      ++arg_num;
    } else {
      f_.wid_present = ParseNum(format, i, f_.wid);
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        if (arg_num < args.size() && args[arg_num].kind() == FmtArg::Kind::kInt && args[arg_num].i() >= 0 &&
            args[arg_num].i() <= 1000000) {
          f_.prec = static_cast<int>(args[arg_num].i());
          f_.prec_present = true;
        } else {
          out_ += "%!(BADPREC)";
        }
        ++arg_num;
      } else {
        f_.prec_present = true;
        // A point with no digits after it, as in %.f, means precision 0, and so does a number
        // ParseNum refuses.
        if (!ParseNum(format, i, f_.prec)) f_.prec = 0;
      }
    }
    // Leaving the loop here still reaches the check for unused arguments, so "%" with the integer
    // 1 gives %!(NOVERB)%!(EXTRA int=1).
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    size_t width = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    // A verb may be a multi-byte rune; decoding it whole keeps the error marker readable and stops
    // its remaining bytes from being printed as literal text.
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), &width);
    i += width;

    if (verb == '%') {
      out_ += '%';
      continue;
    }
    if (arg_num >= args.size()) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == 'w') {
      const FmtArg& a = args[arg_num];
      // The index is noted before the argument is checked, so it may point at something that isn't
      // an error, and ErrorfArgs has to check the kind again. Later %w directives print but do not
      // replace the first.
      if (wrap_errs_ && first_wrapped_ < 0) first_wrapped_ = static_cast<int>(arg_num);
      if (a.kind() != FmtArg::Kind::kError || a.err().ok()) {
        BadVerb(a.kind() == FmtArg::Kind::kError ? nullptr : &a, verb);
      } else {
        PrintArg(a, 'v');
      }
      ++arg_num;
      continue;
    }
    if (verb == 'v') {
      // Clearing plus and sharp keeps them from reaching the number and string formatters: %+v of
      // 5 prints 5, not +5.
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus = false;
    }
    PrintArg(args[arg_num], verb);
    ++arg_num;
  }
  if (arg_num < args.size()) {
    // Drops the last directive's width and flags so they don't shape the leftover values. "%d"
    // with 1 and 2 gives 1%!(EXTRA int=2).
    f_ = Spec{};
    out_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out_ += ", ";
      if (IsNilError(args[k])) {
        out_ += "<nil>";
      } else {
        out_ += TypeName(args[k]);
        out_ += '=';
        PrintArg(args[k], 'v');
      }
    }
    out_ += ')';
  }
  return std::move(out_);
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p(false);
  return p.Run(format, args);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p(true);
  std::string msg = p.Run(format, args);
  const int w = p.first_wrapped();
  // The index is in range, because Run records it only after checking it against the argument
  // count. If the argument is of another kind, or its error tests false, the result is an error
  // with the message alone.
  if (w >= 0 && args[static_cast<size_t>(w)].kind() == FmtArg::Kind::kError) {
    const Error& cause = args[static_cast<size_t>(w)].err();
    if (cause) return Error::WithCause(std::move(msg), cause);
  }
  return Error::New(std::move(msg));
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

// Makes text printable on one line: controls and malformed bytes become escapes, while quotes and
// backslashes stay as they are. max_bytes limits the text before the "..." marker, so a clipped
// result can be up to three bytes longer. With a limit of 3, "ab" plus a newline gives "ab...",
// because the two-byte escape would not fit.
std::string SanitizeForLog(std::string_view s, size_t max_bytes) {
  std::string out;
  std::string piece;
  while (!s.empty()) {
    size_t width;
    const char32_t r = DecodeRune(s, &width);
    piece.clear();
    if (width == 1 && r == kRuneError) {
      AppendHexByte(piece, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(piece, r, 0, false);
    }
    // Whole runes and whole escapes only, so the clip never splits one.
    if (out.size() + piece.size() > max_bytes) {
      out += "...";
      return out;
    }
    out += piece;
    s.remove_prefix(width);
  }
  return out;
}

// Counts each malformed byte as one rune, matching how Truncate steps through a string.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t width;
    DecodeRune(s, &width);
    s.remove_prefix(width);
    ++n;
  }
  return n;
}

// Width is in runes, and a string already that long is returned whole, never cut.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

}  // namespace cwent::base
