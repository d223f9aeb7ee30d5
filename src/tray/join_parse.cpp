/*
 * Turns pasted text into checked join arguments. ParseJoin tries the join links first, then reads
 * the whole text, its lines and the tails starting at a found command as command lines; the first
 * one that parses wins. parseLink and parseJoinArgs fill the same JoinArgs and both end in
 * validate, so either route applies the same field rules. SplitURL serves the links as well as the
 * control address. If nothing parses, ParseJoin picks the most telling of the errors it has
 * collected.
 */
#include "tray/join_parse.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "base/format.h"
#include "base/strings.h"
#include "joinflow/joinflow.h"
#include "node/writer.h"

namespace cwent::tray {

namespace {

// In lower case because FindJoinLinks searches a lowered copy of the text.
constexpr std::string_view kLinkPrefix = "corwent://join";
// Punctuation that running text may leave behind a link; ParseJoin first tries the link without
// it.
constexpr std::string_view kLinkTail = ".,;:!?)]}";

const base::Error& ErrNotLink() {
  static const base::Error e = base::Error::New("it is not a Corwent join link");
  return e;
}

base::Error Fail(std::string_view message) { return base::Error::New(std::string(message)); }

// Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters fail.
bool IsAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether every byte of s is alphanumeric or in extra and s has min..max bytes.
bool Matches(std::string_view s, size_t min, size_t max, std::string_view extra) {
  if (s.size() < min || s.size() > max) return false;
  for (unsigned char c : s) {
    if (!IsAlnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The minimum length also refuses an empty token.
bool ValidToken(std::string_view s) { return Matches(s, 8, 512, "_.~+/=-"); }
bool ValidName(std::string_view s) { return Matches(s, 1, 63, "._-"); }
// npos sets no upper limit. Colon and brackets admit a port and an IPv6 address, as in [::1]:8080.
bool ValidHost(std::string_view s) { return Matches(s, 1, std::string_view::npos, ".:[]-"); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// The regular-expression \s of the finders: blank, tab, line feed, form
// feed, carriage return.
bool IsFinderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The value of a hex digit, or -1, which Unescape takes as a bad escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; in a query "+" is a blank. None for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two more bytes must follow the percent sign. "%4" fails here (0 + 2 >= 2), while "%41"
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the port of a host part, if any, is all digits.
bool ValidPort(std::string_view host) {
  // An IPv6 host has colons of its own, so after a bracketed host the port can only start right
  // behind the closing bracket; otherwise the last colon starts it. An empty port, as in "host:",
  // passes because it holds no non-digit.
  size_t colon;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == host.size()) return true;
    if (host[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string_view::npos) return true;
  }
  return host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

// A URL in the generic syntax, split into the parts the checks look at.
struct URLParts {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string host;  // host and port as written
  std::string path;  // unescaped
  // Also true for a bare "?" with nothing behind it, which raw_query alone could not show.
  bool has_query = false;
  std::string raw_query;
  bool has_fragment = false;
};

// Cuts the parts off in a fixed order: fragment, scheme, query, authority, path. None comes back
// for control characters, a bad scheme, a bad port or a bad escape in the path. Without "//" the
// host stays empty, which the callers' host checks refuse.
std::optional<URLParts> SplitURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    raw = raw.substr(0, hash);
  }
  size_t colon = raw.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The scheme must begin with a letter; digits, "+", "-" and "." may follow.
    if (!letter && (i == 0 || !(IsAlnum(c) || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  u.scheme = base::ToLowerASCII(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user part, so an earlier one counts as part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    if (!ValidPort(authority)) return std::nullopt;
    u.host = std::string(authority);
  }
  std::optional<std::string> path = Unescape(rest, /*query=*/false);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

// The standard query decoding: pairs split at "&", key and value at the
// first "="; a semicolon or a bad escape is an error.
std::optional<std::vector<std::pair<std::string, std::string>>> DecodeQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    // Splitting comes before unescaping, so an escaped "%26" or "%3D" stays inside its key or
    // value.
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq), true);
    // A key without "=" gets an empty value.
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Scheme and host ignore case, but the query keys do not. A missing query is no error here: the
// fields stay empty and validate reports the network ID. A link has no key for EnrollToken; only a
// command can set it.
base::Result<JoinArgs> parseLink(std::string_view link) {
  std::optional<URLParts> u = SplitURL(link);
  if (!u || u->scheme != "corwent" || !EqualFoldASCII(u->host, "join") || (u->path != "" && u->path != "/") ||
      u->has_user || u->has_fragment) {
    return ErrNotLink();
  }
  auto pairs = DecodeQuery(u->raw_query);
  if (!pairs) return Fail("the join link is damaged: copy or scan it again");
  JoinArgs a;
  std::set<std::string> seen;
  for (auto& [key, value] : *pairs) {
    // Compared after unescaping, so two spellings of one key count as a repeat.
    if (!seen.insert(key).second) return base::Errorf("%s is given twice in the join link", key);
    std::string* field = key == "network"   ? &a.Network
                         : key == "control" ? &a.Control
                         : key == "token"   ? &a.Token
                         : key == "name"    ? &a.Name
                                            : nullptr;
    if (!field) return base::Errorf("%q is not part of a join link", key);
    *field = std::move(value);
  }
  if (base::Error err = validate(a)) return err;
  return a;
}

// Reads the words behind "join": one positional network ID and flags in any order, written as
// "--name value" or "--name=value".
base::Result<JoinArgs> parseJoinArgs(std::span<const std::string> words) {
  JoinArgs a;
  std::set<std::string> seen;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w[0] != '-') {
      if (!a.Network.empty()) return base::Errorf("unexpected %q", w);
      a.Network = w;
      continue;
    }
    // Any number of leading dashes is dropped. For a word of dashes alone find_first_not_of gives
    // npos, and min turns that into an empty name where substr would throw.
    std::string name = w.substr(std::min(w.find_first_not_of('-'), w.size()));
    std::string value;
    // Split at the first "=", so a value may contain more of them, such as the padding of a token.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < words.size()) {
      // The next word is the value even if it begins with "-", which ValidToken allows in a token.
      value = words[++i];
    } else {
      return base::Errorf("--%s has no value", name);
    }
    if (!seen.insert(name).second) return base::Errorf("--%s is given twice", name);
    std::string* field = name == "control"        ? &a.Control
                         : name == "token"        ? &a.Token
                         : name == "enroll-token" ? &a.EnrollToken
                         : name == "name"         ? &a.Name
                                                  : nullptr;
    if (!field) return base::Errorf("--%s is not part of a join command", name);
    *field = std::move(value);
  }
  if (base::Error err = validate(a)) return err;
  return a;
}

// join_word tells ParseJoin that the candidate held a join command, so its error concerns the
// arguments and deserves preference.
struct CandidateResult {
  base::Result<JoinArgs> args;
  bool join_word = false;
};

CandidateResult parseJoin(std::string_view candidate) {
  base::Result<std::vector<std::string>> words = splitCommand(candidate);
  if (!words.ok()) return {words.error(), false};
  const std::vector<std::string>& w = *words;
  for (size_t i = 0; i < w.size(); ++i) {
    // Words before the command, such as a "$" prompt, are passed over. A "join" further on counts
    // only right behind the program, so the word in a sentence does not start a command.
    if (w[i] == "join" && (i == 0 || isCwent(w[i - 1]))) {
      return {parseJoinArgs(std::span<const std::string>(w).subspan(i + 1)), true};
    }
  }
  // No command was found. A key without any "join" word suggests that only the key was copied, and
  // the error then says what to copy instead.
  bool join_word = false, key = false;
  for (const std::string& word : w) {
    join_word = join_word || word == "join";
    key = key || word.starts_with(joinflow::kJoinKeyPrefix);
  }
  if (join_word || !key) return {Fail("it has no \"cwent join\" command"), false};
  return {base::Errorf("that is only the join key: copy the whole command shown with it "
                       "(\"cwent join <network> --control <url> --token %s...\")",
                       joinflow::kJoinKeyPrefix),
          false};
}

// The text with the typographic dashes after a blank made "--" and
// no-break spaces made blanks, in one pass.
std::string ReplaceDashesAndSpaces(std::string_view s) {
  // A dash is matched together with the blank before it, so a dash inside a word stays as it is.
  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {" \u2014", " --"}, {" \u2013", " --"}, {"\u00a0", " "}, {"\u202f", " "}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kReplacements) {
      if (s.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

}  // namespace

// The ID is handed to the command line as a positional argument, so one that
// begins with "-" would be read there as a flag.
bool ValidNetworkID(std::string_view id) { return Matches(id, 1, 64, "_-") && id[0] != '-'; }

// Accepts a bare http(s) origin, with at most "/" as its path. The shape is checked here first;
// node::CheckControlURL then has the last word on the address and on plain http.
base::Error checkControl(std::string_view address) {
  static const base::Error kNotURL = Fail("the control address (--control) is missing or not an http(s) URL");
  if (address.find_first_of(" \"'\\") != std::string_view::npos) return kNotURL;
  std::optional<URLParts> u = SplitURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !ValidHost(u->host) || u->has_user || u->has_query ||
      u->has_fragment || (u->path != "" && u->path != "/")) {
    return kNotURL;
  }
  if (base::Error err = node::CheckControlURL(address, /*allow_plain_http=*/false)) {
    // Only the plain http refusal gets a message of its own; other failures read as a bad URL.
    if (!err.Is(node::kErrPlainHTTP)) return kNotURL;
    return Fail("the control address (--control) must use https: plain http is only for a local or private IP address");
  }
  return base::Error();
}

// Reports the first failing field in this order. EnrollToken and Name are optional, and empty
// means not given; the other three are required. An empty Error means success.
base::Error validate(const JoinArgs& a) {
  if (!ValidNetworkID(a.Network)) return Fail("the network ID is missing or not valid");
  if (base::Error err = checkControl(a.Control)) return err;
  if (!ValidToken(a.Token)) return Fail("the join key (--token) is missing or not valid");
  if (!a.EnrollToken.empty() && !ValidToken(a.EnrollToken)) return Fail("the enrollment token is not valid");
  if (!a.Name.empty() && !ValidName(a.Name)) {
    return Fail("the device name may only use letters, digits, '.', '_' and '-'");
  }
  return base::Error();
}

// The reverse of parseJoinArgs: for arguments that pass validate, the words behind "join" read
// back as the same fields. Each value is an element of its own, so nothing is quoted here.
std::vector<std::string> Args(const JoinArgs& a) {
  std::vector<std::string> out = {"join", a.Network, "--control", a.Control, "--token", a.Token};
  if (!a.EnrollToken.empty()) out.insert(out.end(), {"--enroll-token", a.EnrollToken});
  if (!a.Name.empty()) out.insert(out.end(), {"--name", a.Name});
  return out;
}

// Splits at blanks, with quotes grouping and no escape character, so backslashes in a Windows path
// survive. A quote may open inside a word: --name="a b" becomes the one word --name=a b.
base::Result<std::vector<std::string>> splitCommand(std::string_view text) {
  // The added blank lets a typographic dash at the very start of the text match too; it adds no
  // word.
  const std::string s = ReplaceDashesAndSpaces(" " + std::string(text));
  std::vector<std::string> words;
  std::string cur;
  // Tells an empty quoted word, which is kept, from a run of blanks, which yields none.
  bool started = false;
  // Holds the open quote character, or 0 outside quotes; the other kind of quote is plain text
  // until it closes.
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (started) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      cur.clear();
      started = false;
    } else {
      cur += c;
      started = true;
    }
  }
  if (quote) return Fail("a quote is not closed");
  if (started) words.push_back(std::move(cur));
  return words;
}

// Compares the last path element without regard to case, with either kind of slash:
// C:\Tools\CWENT.EXE becomes C:/Tools/CWENT.EXE, then cwent.exe, and matches.
bool isCwent(std::string_view word) {
  std::string p(word);
  for (char& c : p) c = c == '\\' ? '/' : c;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string base;
  if (p.empty()) {
    base = ".";
  } else if (p == "/") {
    base = "/";
  } else {
    base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  }
  // The local variable does not hide the namespace, because a name before "::" is looked up among
  // namespaces, types and templates only.
  base = base::ToLowerASCII(base);
  return base == "cwent" || base == "cwent.exe";
}

// The views point into text, so it must outlive them. A link runs up to white space, a quote or an
// angle bracket; whether it is well formed is left to parseLink.
std::vector<std::string_view> FindJoinLinks(std::string_view text) {
  std::vector<std::string_view> out;
  // Positions found in the lowered copy are used on text, which relies on ToLowerASCII keeping the
  // length.
  const std::string lower = base::ToLowerASCII(text);
  for (size_t pos = lower.find(kLinkPrefix); pos != std::string::npos; pos = lower.find(kLinkPrefix, pos)) {
    size_t end = pos + kLinkPrefix.size();
    while (end < text.size() && !IsFinderSpace(text[end]) &&
           std::string_view("\"'<>").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Gives the offsets where "cwent" or "cwent.exe", white space, "join" and more white space follow
// each other, in any case.
std::vector<size_t> FindJoinCommands(std::string_view text) {
  std::vector<size_t> out;
  const std::string lower = base::ToLowerASCII(text);
  for (size_t pos = lower.find("cwent"); pos != std::string::npos; pos = lower.find("cwent", pos)) {
    size_t i = pos + 5;
    // The suffix is skipped only if white space follows; otherwise i stays on the dot and the test
    // below fails.
    if (lower.compare(i, 4, ".exe") == 0 && i + 4 < lower.size() && IsFinderSpace(lower[i + 4])) i += 4;
    const size_t spaces = i;
    while (i < lower.size() && IsFinderSpace(lower[i])) ++i;
    if (i > spaces && lower.compare(i, 4, "join") == 0 && i + 4 < lower.size() && IsFinderSpace(lower[i + 4])) {
      out.push_back(pos);
      // Goes on behind "join" and its blank: in "cwent join n1" i is 6, so the search resumes at
      // 11, on the network ID.
      pos = i + 5;
    } else {
      pos += 1;
    }
  }
  return out;
}

base::Result<JoinArgs> ParseJoin(std::string_view text) {
  std::optional<base::Error> link_error;
  for (std::string_view link : FindJoinLinks(text)) {
    std::string_view trimmed = link;
    while (!trimmed.empty() && kLinkTail.find(trimmed.back()) != std::string_view::npos) trimmed.remove_suffix(1);
    // The trimmed link goes first because a token may contain ".": a full stop behind the link
    // would otherwise pass as part of the key. The untouched link follows, since trimming can cut
    // too much, such as the "]" of a control address ending in [::1].
    if (trimmed != link) {
      if (base::Result<JoinArgs> r = parseLink(trimmed); r.ok()) return r;
    }
    base::Result<JoinArgs> r = parseLink(link);
    if (r.ok()) return r;
    // The first link's error is kept, but a command further on can still succeed.
    if (!link_error) link_error = r.error();
  }

  // The whole text comes first so that a command wrapped over several lines is read as one; single
  // lines then help when other text surrounds the command.
  std::vector<std::string_view> candidates = {text};
  if (text.find('\n') != std::string_view::npos) {
    for (size_t start = 0;;) {
      const size_t nl = text.find('\n', start);
      candidates.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  // A tail starting at the command drops what precedes it, such as the apostrophe in "don't",
  // which splitCommand would take for an unclosed quote.
  for (size_t start : FindJoinCommands(text)) candidates.push_back(text.substr(start));

  std::optional<base::Error> first_error, join_word_error;
  for (std::string_view c : candidates) {
    CandidateResult r = parseJoin(c);
    if (r.args.ok()) return r.args;
    if (!first_error) first_error = r.args.error();
    if (r.join_word && !join_word_error) join_word_error = r.args.error();
  }
  // A link's error outranks that of a command, which outranks the rest. first_error is set by now,
  // because candidates holds at least the whole text and each failure passes the line that fills
  // it.
  if (link_error) return *link_error;
  if (join_word_error) return *join_word_error;
  return *first_error;
}

}  // namespace cwent::tray
