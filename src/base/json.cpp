/*
 * Turns values into JSON text and JSON text back into typed fields. On the way out, JsonWriter
 * appends compact text to one buffer while a container stack and a few flags place commas and
 * reject misplaced calls; the first error sticks, and Finish returns it or the text, indented if
 * asked. On the way in, ParseFirstJson has Scanner check the syntax, lets FixTexts repair texts
 * when needed, and only then calls nlohmann::json; the Get readers pick fields from the result
 * through Member. CompactJson and IndentJson also run Scanner first, because the passes behind
 * them assume checked input.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace cwent::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = 10000;  // Go's decoder limit

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes one UTF-8 sequence at s[i] the way Go's utf8.DecodeRune does:
// overlong forms, surrogates and values past U+10FFFF are invalid, and an
// invalid sequence counts as one byte. Returns the length, 0 when invalid.
size_t ValidRuneLen(std::string_view s, size_t i, char32_t* rune) {
  // Bytes are compared as unsigned: where char is signed, 0x80 and up would be negative and fail
  // the range tests.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  size_t left = s.size() - i;
  // Tests the bound before the byte, so a sequence cut off by the end of s is invalid rather than
  // read past the end.
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) { return k < left && at(i + k) >= lo && at(i + k) <= hi; };
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only start overlong
  // forms of ASCII.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    *rune = (char32_t{b0} & 0x1F) << 6 | (at(i + 1) & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    // The second byte's range depends on the lead: after E0 it starts at A0, which shuts out
    // overlong forms, and after ED it stops at 9F, which shuts out U+D800 to U+DFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *rune = (char32_t{b0} & 0x0F) << 12 | (char32_t{at(i + 1)} & 0x3F) << 6 | (at(i + 2) & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    // After F0 the second byte starts at 90 to exclude overlong forms; after F4 it stops at 8F, so
    // the highest value is U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *rune = (char32_t{b0} & 0x07) << 18 | (char32_t{at(i + 1)} & 0x3F) << 12 | (char32_t{at(i + 2)} & 0x3F) << 6 |
            (at(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

// Appends s as a quoted JSON string. Plain ASCII and valid multi-byte sequences are copied as they
// are; the rest is escaped, so the output is valid UTF-8 whatever bytes s holds.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out += static_cast<char>(b);
      } else if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = ValidRuneLen(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The two line separators are valid in JSON but were line ends in older JavaScript. The low
    // four bits are 8 or 9, which is the last digit of the escape.
    if (r == 0x2028 || r == 0x2029) {
      out += "\\u202";
      out += kHex[r & 0xF];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Go's quoteChar: how a syntax error names the offending byte.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled before Quote, since the result is wrapped in single quotes
  // while Quote works with double ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string text;
  if (c < 0x80) {
    text = std::string(1, static_cast<char>(c));
  } else {  // Go converts the byte to the rune U+00XX
    // Builds the two-byte UTF-8 form by hand: 0xE9 becomes C3 A9.
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string q = Quote(text);
  // Drops the first and last characters of Quote's result, its double quotes, and puts single
  // quotes in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error SyntaxError(unsigned char c, std::string_view context) {
  return Error::New("invalid character " + QuoteChar(c) + " " + std::string(context));
}

// For input that holds only blanks where a value should start. ErrUnexpectedEOF is for input that
// stops once a value has begun.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// Returns -1 for a byte that is not a hex digit; callers test for that before shifting the result
// into a number.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A syntax check of one JSON value with Go's scanner rules and messages.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner. Nothing clears needs_fix_, so it covers
  // all that one Scanner has read; the callers here make a new one for each text.
  explicit Scanner(std::string_view s) : s_(s) {}

  // Checks the value that starts at the first non-blank byte from pos.
  // On success *begin and *end delimit it. needs_fix() then tells whether a
  // text holds invalid UTF-8 or a surrogate escape.
  Error Value(size_t pos, size_t* begin, size_t* end) {
    i_ = pos;
    SkipSpace();
    if (i_ == s_.size()) return ErrEOF();
    *begin = i_;
    // What may come next. The OrClose states exist only right after an opening bracket, so [] and
    // {} pass while [1,] and {"a":1,} fail: after a comma the state is plain kValue or kKey, which
    // accepts no closing bracket.
    enum class St { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kAfterMember, kAfterElement };
    // An explicit stack instead of recursion, so deep nesting uses heap memory and not the call
    // stack. The top entry tells whether a finished value was an object member or an array
    // element.
    std::vector<bool> objects;  // open containers: true for an object
    St st = St::kValue;
    // In the switch, continue means the value is still open and break means one was completed. For
    // {"a":[1]} the states run kKeyOrClose, kColon, kValue, kValueOrClose, then kAfterElement
    // after the 1, kAfterMember after the ], and the final } empties the stack.
    for (;;) {
      SkipSpace();
      if (i_ == s_.size()) return ErrUnexpectedEOF();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      bool closed = false;  // a value was completed in this step
      switch (st) {
        case St::kValueOrClose:
          if (c == ']') {
            ++i_;
            objects.pop_back();
            closed = true;
            break;
          }
          [[fallthrough]];
        case St::kValue:
          if (c == '{' || c == '[') {
            // Tested before the push, so 10000 open containers are accepted and the next opening
            // bracket is refused.
            if (objects.size() >= kMaxDepth) return SyntaxError(c, "exceeded max depth");
            objects.push_back(c == '{');
            ++i_;
            st = c == '{' ? St::kKeyOrClose : St::kValueOrClose;
            continue;
          }
          if (Error err = Scalar(c, "looking for beginning of value")) return err;
          closed = true;
          break;
        case St::kKeyOrClose:
          if (c == '}') {
            ++i_;
            objects.pop_back();
            closed = true;
            break;
          }
          [[fallthrough]];
        case St::kKey:
          if (c != '"') return SyntaxError(c, "looking for beginning of object key string");
          if (Error err = String()) return err;
          st = St::kColon;
          continue;
        case St::kColon:
          if (c != ':') return SyntaxError(c, "after object key");
          ++i_;
          st = St::kValue;
          continue;
        case St::kAfterMember:
          if (c == ',') {
            ++i_;
            st = St::kKey;
            continue;
          }
          if (c != '}') return SyntaxError(c, "after object key:value pair");
          ++i_;
          objects.pop_back();
          closed = true;
          break;
        case St::kAfterElement:
          if (c == ',') {
            ++i_;
            st = St::kValue;
            continue;
          }
          if (c != ']') return SyntaxError(c, "after array element");
          ++i_;
          objects.pop_back();
          closed = true;
          break;
      }
      // The container has already been popped here, so objects describes the parent of the
      // completed value. With no parent, the top-level value ends at i_, just past its last byte.
      if (closed) {
        if (objects.empty()) {
          *end = i_;
          return Error();
        }
        st = objects.back() ? St::kAfterMember : St::kAfterElement;
      }
    }
  }

  // Whole-text check: one value and nothing but blanks after it.
  Error Whole(size_t* begin, size_t* end) {
    // Value stops right after the first value, so for "1 2" it succeeds and the check below
    // rejects the 2.
    if (Error err = Value(0, begin, end)) return err;
    SkipSpace();
    if (i_ < s_.size()) return SyntaxError(static_cast<unsigned char>(s_[i_]), "after top-level value");
    return Error();
  }

  bool needs_fix() const { return needs_fix_; }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // A text, number or literal starting with c at i_.
  Error Scalar(unsigned char c, std::string_view context) {
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return SyntaxError(c, context);
  }

  Error Literal(std::string_view word) {
    // Starts at 1 because Scalar has already matched the first letter. "nul" ends as unexpected
    // EOF, while "nulx" names the x and the expected l.
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return ErrUnexpectedEOF();
      if (s_[i_ + k] != word[k]) {
        return SyntaxError(static_cast<unsigned char>(s_[i_ + k]),
                           Sprintf("in literal %s (expecting %s)", word, QuoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    i_ += word.size();
    return Error();
  }

  // Moves i_ past the longest valid number and leaves what follows to the caller.
  Error Number() {
    auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    auto need_digit = [&](std::string_view context) -> Error {
      if (i_ == s_.size()) return ErrUnexpectedEOF();
      if (!digit(i_)) return SyntaxError(static_cast<unsigned char>(s_[i_]), context);
      return Error();
    };
    if (s_[i_] == '-') {
      ++i_;
      if (Error err = need_digit("in numeric literal")) return err;
    }
    // A leading zero stands alone. In [012] the number is 0, and the 1 is then reported as an
    // invalid character after an array element.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit(i_)) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (Error err = need_digit("after decimal point in numeric literal")) return err;
      while (digit(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      // The sign is optional, but a digit must follow either way: "1e" and "1e+" both end as
      // unexpected EOF.
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Error err = need_digit("in exponent of numeric literal")) return err;
      while (digit(i_)) ++i_;
    }
    return Error();
  }

  // Enters with i_ on the opening quote and leaves it just past the closing one. Escapes are only
  // checked here, not decoded.
  Error String() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Error();
      }
      if (c == '\\') {
        if (++i_ == s_.size()) return ErrUnexpectedEOF();
        char e = s_[i_];
        if (e == 'u') {
          int v = 0;
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size()) return ErrUnexpectedEOF();
            int h = HexVal(s_[i_ + k]);
            if (h < 0) return SyntaxError(static_cast<unsigned char>(s_[i_ + k]), "in \\u hexadecimal character escape");
            v = v << 4 | h;
          }
          // Flags every surrogate escape, including the halves of a proper pair. Telling pairs
          // from lone ones is left to FixTexts, which copies pairs unchanged.
          if (v >= 0xD800 && v < 0xE000) needs_fix_ = true;
          // Skips the u and its four digits; the backslash was passed above.
          i_ += 5;
          continue;
        }
        // strchr also finds the terminating zero of its string, so a zero byte after the backslash
        // needs its own test.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return SyntaxError(static_cast<unsigned char>(e), "in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x20) return SyntaxError(c, "in string literal");
      if (c >= 0x80) {
        char32_t r;
        size_t n = ValidRuneLen(s_, i_, &r);
        // Invalid UTF-8 is not a syntax error: it sets the flag and counts as a single byte.
        if (n == 0) {
          needs_fix_ = true;
          n = 1;
        }
        i_ += n;
        continue;
      }
      ++i_;
    }
    return ErrUnexpectedEOF();
  }

  std::string_view s_;
  size_t i_ = 0;
  bool needs_fix_ = false;
};

// Rewrites a checked value so that a strict UTF-8 reader takes it the way
// Go reads it: invalid bytes and lone surrogate escapes become U+FFFD.
std::string FixTexts(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_str = false;
  size_t i = 0;
  auto surrogate_at = [&](size_t k, int lo, int hi) -> bool {
    if (k + 6 > s.size() || s[k] != '\\' || s[k + 1] != 'u') return false;
    int v = 0;
    for (int d = 2; d < 6; ++d) {
      int h = HexVal(s[k + d]);
      if (h < 0) return false;
      v = v << 4 | h;
    }
    return v >= lo && v <= hi;
  };
  while (i < s.size()) {
    char c = s[i];
    if (!in_str) {
      if (c == '"') in_str = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_str = false;
      out += c;
      // Reading s[i + 1] is in bounds because the value was checked: a backslash inside a text
      // always has a character after it.
      ++i;
    } else if (c == '\\' && s[i + 1] == 'u') {
      if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (surrogate_at(i, 0xD800, 0xDFFF)) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s.substr(i, 6));
        i += 6;
      }
    } else if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r;
      size_t n = ValidRuneLen(s, i, &r);
      if (n == 0) {
        // The UTF-8 bytes of U+FFFD. One bad byte grows to three, so the output can be longer than
        // the input.
        out += "\xEF\xBF\xBD";
        n = 1;
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Compacts checked JSON, escaping "<", ">", "&", U+2028 and U+2029 in texts.
void AppendCompact(std::string& out, std::string_view s) {
  bool in_str = false;
  bool esc = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      } else if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
        // Skips the append below, as the escape has replaced the character.
        continue;
      } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += "\\u202";
        out += kHex[s[i + 2] & 0xF];
        i += 2;
        continue;
      }
      out += c;
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_str = true;
    out += c;
  }
}

// Starts a new line at the given depth. The prefix goes only after a line feed, so the first line
// of the output has none.
void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int d = 0; d < depth; ++d) out += indent;
}

// Go's Indent over checked JSON; blanks outside texts are dropped.
void AppendIndent(std::string& out, std::string_view s, std::string_view prefix, std::string_view indent) {
  bool in_str = false;
  bool esc = false;
  // Set by an opening bracket and settled by the next non-blank byte. If that byte closes the
  // container nothing is added; otherwise depth rises and a new line starts. So {"a":[]} becomes
  // an opening brace, an indented line with "a": [], and a closing brace on its own line.
  bool need_indent = false;
  int depth = 0;
  for (char c : s) {
    if (in_str) {
      out += c;
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      AppendNewline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        in_str = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;  // so that empty containers stay {} and []
        out += c;
        break;
      case ',':
        out += c;
        AppendNewline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // If need_indent is still set the container is empty and depth was never raised for it, so
        // it must not be lowered either.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          AppendNewline(out, prefix, indent, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// v must be finite, since the code below relies on an exponent being present; JsonWriter::Number
// refuses NaN and infinities before calling this.
std::string JsonNumber(double v) {
  // The shortest digits that read back as v, then laid out as Go's 'f' or
  // 'e' format would: to_chars' own fixed form prints every digit of large
  // values instead of padding the shortest digits with zeros.
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that read back exactly: 123.45 gives
  // 1.2345e+02.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string out(sci);
    // Go writes e-07 as e-7 but keeps e+21.
    size_t n = out.size();
    // Drops the zero only from a two-digit negative exponent below 10; e-10 and e-100 fail the
    // test and stay.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Zero leaves here with its sign kept, so negative zero is written as -0.
  if (digits == "0") return out + "0";
  // 0.00123 has digits 123 and exponent -3, so two zeros go between the point and the digits.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // Digits before the decimal point. For 123.45 the digits are 12345 and the exponent is 2, so the
  // point falls after three of them; for 1500 the digits 15 are padded with two zeros to a length
  // of four.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

Result<std::string> CompactJson(std::string_view src) {
  Scanner sc(src);
  size_t begin = 0, end = 0;
  // begin and end leave out the blanks around the value. AppendCompact checks no syntax itself, so
  // an error has to stop here.
  if (Error err = sc.Whole(&begin, &end)) return err;
  std::string out;
  AppendCompact(out, src.substr(begin, end - begin));
  return out;
}

Result<std::string> IndentJson(std::string_view src, std::string_view prefix, std::string_view indent) {
  Scanner sc(src);
  size_t begin = 0, end = 0;
  if (Error err = sc.Whole(&begin, &end)) return err;
  std::string out;
  AppendIndent(out, src.substr(begin, end - begin), prefix, indent);
  return out;
}

// ---- JsonWriter ----

JsonWriter::JsonWriter(std::string prefix, std::string indent)
    : indented_(true), prefix_(std::move(prefix)), indent_(std::move(indent)) {}

// Keeps only the first message. Once err_ is set the other methods add nothing to out_, so a chain
// of calls needs no check until Finish.
void JsonWriter::Fail(std::string message) {
  if (!err_) err_ = Error::New(std::move(message));
}

// Must run before a value is appended, and a false result means append nothing. In an array it
// writes the comma; in an object Key has already written it, so here the waiting key is only
// marked as used.
bool JsonWriter::BeforeValue() {
  if (err_) return false;
  if (done_) {
    Fail("json: a second top-level value");
    return false;
  }
  if (stack_.empty()) return true;
  if (stack_.back() == Frame::kObject) {
    if (!have_key_) {
      Fail("json: object member without a key");
      return false;
    }
    have_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
  return true;
}

// For a closing bracket this runs after the pop, so it acts on the parent. need_comma_ is a single
// flag for the innermost open container: opening one clears it, and setting it here is right for
// the parent, which now holds at least this value.
void JsonWriter::AfterValue() {
  if (stack_.empty()) {
    done_ = true;
  } else {
    need_comma_ = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  if (!BeforeValue()) return *this;
  out_ += '{';
  stack_.push_back(Frame::kObject);
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (err_) return *this;
  // have_key_ catches a close straight after Key, which would otherwise leave text such as {"a":}
  // behind.
  if (stack_.empty() || stack_.back() != Frame::kObject || have_key_) {
    Fail("json: EndObject without an open object or with a key that has no value");
    return *this;
  }
  out_ += '}';
  stack_.pop_back();
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  if (!BeforeValue()) return *this;
  out_ += '[';
  stack_.push_back(Frame::kArray);
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::kArray) {
    Fail("json: EndArray without an open list");
    return *this;
  }
  out_ += ']';
  stack_.pop_back();
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::kObject || have_key_) {
    Fail(Sprintf("json: key %q outside an object or after another key", key));
    return *this;
  }
  // Member commas belong before the key, so Key writes them and BeforeValue writes none in an
  // object.
  if (need_comma_) out_ += ',';
  AppendQuoted(out_, key);
  out_ += ':';
  have_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  if (!BeforeValue()) return *this;
  AppendQuoted(out_, v);
  AfterValue();
  return *this;
}

// The text is appended without a check, so it must be one complete, compact JSON value. Raw meets
// this by passing it through CompactJson first.
JsonWriter& JsonWriter::Put(std::string_view encoded) {
  if (!BeforeValue()) return *this;
  out_ += encoded;
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) { return Put(std::to_string(v)); }

JsonWriter& JsonWriter::Uint(uint64_t v) { return Put(std::to_string(v)); }

JsonWriter& JsonWriter::Number(double v) {
  // JSON has no form for NaN or infinities. The call records an error instead of a value, which
  // makes Finish fail.
  if (std::isnan(v)) {
    Fail("json: unsupported value: NaN");
    return *this;
  }
  if (std::isinf(v)) {
    Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    return *this;
  }
  return Put(JsonNumber(v));
}

JsonWriter& JsonWriter::Bool(bool v) { return Put(v ? "true" : "false"); }

JsonWriter& JsonWriter::Null() { return Put("null"); }

JsonWriter& JsonWriter::Time(const base::Time& t) { return String(t.FormatRFC3339Nano()); }

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (err_) return *this;
  // An empty raw value stands for "nothing encoded", which Go writes as null.
  bool blank = json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) return Null();
  // Accepts exactly one value: "1 2" is an error. Compacting also keeps out_ free of blanks
  // outside texts, whatever layout the caller passed.
  Result<std::string> compact = CompactJson(json);
  if (!compact.ok()) {
    Fail("json: invalid raw value: " + compact.error().message());
    return *this;
  }
  return Put(*compact);
}

JsonWriter& JsonWriter::StringList(std::string_view key, const std::vector<std::string>& v, EmptyAs empty) {
  return List(key, v, empty, [](JsonWriter& w, const std::string& s) { w.String(s); });
}

JsonWriter& JsonWriter::StringMap(std::string_view key, const std::map<std::string, std::string>& m, EmptyAs empty) {
  return Map(key, m, empty, [](JsonWriter& w, const std::string& s) { w.String(s); });
}

Result<std::string> JsonWriter::Finish() {
  // Covers both a container left open and a writer to which nothing was written; an earlier error
  // takes precedence.
  if (!err_ && !done_) Fail("json: the value is incomplete");
  if (err_) return err_;
  // Gives the buffer away, so the writer has no text left to return afterwards.
  if (!indented_) return std::move(out_);
  std::string out;
  out.reserve(out_.size() * 2);
  // Both modes build the same compact text, and indentation is a separate pass over it; twice the
  // size is only a first guess for the buffer.
  AppendIndent(out, out_, prefix_, indent_);
  return out;
}

// ---- reading ----

Result<nlohmann::json> ParseFirstJson(std::string_view input) {
  Scanner sc(input);
  size_t begin = 0, end = 0;
  // Uses Value rather than Whole, so bytes after the first value are neither checked nor passed
  // on.
  if (Error err = sc.Value(0, &begin, &end)) return err;
  std::string_view value = input.substr(begin, end - begin);
  // Declared outside the if because value becomes a view into it and is still read by the parse
  // below.
  std::string fixed;
  if (sc.needs_fix()) {
    fixed = FixTexts(value);
    value = fixed;
  }
  try {
    return nlohmann::json::parse(value.begin(), value.end());
  } catch (const std::exception& e) {
    // The text passed the syntax check, so this is a number out of range;
    // drop the library's "[json.exception...] " tag.
    std::string_view what = e.what();
    if (size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return Errorf("json: %s", what);
  }
}

// The views point to string literals, so they stay valid for the whole run. The three ways of
// storing a number share one word.
std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::string:
      return "text";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "invalid";
  }
}

namespace {

// The value under key, nullptr when absent or null.
Result<const nlohmann::json*> Member(const nlohmann::json& j, std::string_view key) {
  if (j.is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!j.is_object()) return Errorf("json: cannot read key %q: the record is a %s, not an object", key, JsonTypeName(j));
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

std::string NumberText(const nlohmann::json& v) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values as well
  // and reading those as int64_t would turn the largest ones negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return JsonNumber(v.get<double>());
}

// Numbers are shown by value, since a number may be refused for its range or fraction and the word
// alone would not explain it; other types are shown by name only.
Error Mismatch(std::string_view key, std::string_view expected, const nlohmann::json& v) {
  if (v.is_number()) {
    return Errorf("json: cannot read key %q: expected %s, got number %s", key, expected, NumberText(v));
  }
  return Errorf("json: cannot read key %q: expected %s, got %s", key, expected, JsonTypeName(v));
}

}  // namespace

Result<std::string> GetString(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return std::string();
  if (!(*m)->is_string()) return Mismatch(key, "text", **m);
  return (*m)->get<std::string>();
}

Result<bool> GetBool(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return false;
  if (!(*m)->is_boolean()) return Mismatch(key, "boolean", **m);
  return (*m)->get<bool>();
}

Result<int64_t> GetInt64(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return int64_t{0};
  const nlohmann::json& v = **m;
  // The parser stores integers without a minus sign as unsigned, so ordinary positive values
  // arrive here. 9223372036854775807 passes and 9223372036854775808 is refused instead of wrapping
  // to a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Mismatch(key, "64-bit integer", v);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floating-point values end here even when whole: 1.0 and 1e2 are refused.
  return Mismatch(key, "integer", v);
}

Result<uint64_t> GetUint64(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return uint64_t{0};
  const nlohmann::json& v = **m;
  // Negative integers are stored as signed and integers above 18446744073709551615 as floating
  // point, so both fall through to the error.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return Mismatch(key, "unsigned integer", v);
}

Result<double> GetDouble(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return 0.0;
  if (!(*m)->is_number()) return Mismatch(key, "number", **m);
  // Integers are accepted and converted, which rounds beyond 2^53: 9007199254740993 reads as
  // 9007199254740992.
  return (*m)->get<double>();
}

Result<base::Time> GetTime(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return base::Time();
  if (!(*m)->is_string()) return Mismatch(key, "time text", **m);
  // Borrows the stored text instead of copying it; the reference is valid because j owns the text.
  Result<base::Time> t = base::Time::ParseRFC3339((*m)->get_ref<const std::string&>());
  if (!t.ok()) return Errorf("json: cannot read key %q: %w", key, t.error());
  return t;
}

Result<std::vector<std::string>> GetStringList(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  std::vector<std::string> out;
  if (*m == nullptr) return out;
  if (!(*m)->is_array()) return Mismatch(key, "list of texts", **m);
  out.reserve((*m)->size());
  for (const auto& e : **m) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // Describes the offending element, not the list: for [1] the message says "got number 1".
      // One bad element fails the whole read and no partial list is returned.
      return Mismatch(key, "list of texts", e);
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> GetStringMap(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok()) return m.error();
  std::map<std::string, std::string> out;
  if (*m == nullptr) return out;
  if (!(*m)->is_object()) return Mismatch(key, "object of texts", **m);
  for (const auto& [k, v] : (*m)->items()) {
    // A null value keeps its key with an empty text, so the map has as many entries as the object.
    if (v.is_null()) {
      out.emplace(k, std::string());
    } else if (v.is_string()) {
      out.emplace(k, v.get<std::string>());
    } else {
      return Mismatch(key, "object of texts", v);
    }
  }
  return out;
}

Result<const nlohmann::json*> GetObject(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  // Passes both an error and the nullptr for an absent key on unchanged; callers must test for
  // nullptr before using the pointer.
  if (!m.ok() || *m == nullptr) return m;
  if (!(*m)->is_object()) return Mismatch(key, "object", **m);
  return m;
}

Result<const nlohmann::json*> GetList(const nlohmann::json& j, std::string_view key) {
  auto m = Member(j, key);
  if (!m.ok() || *m == nullptr) return m;
  if (!(*m)->is_array()) return Mismatch(key, "list", **m);
  return m;
}

}  // namespace cwent::base
