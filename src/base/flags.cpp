/*
 * Binds named options to typed storage and fills them from an argument list. Definitions go
 * through Define, which files an Entry in formal_; value flags also store their default at once,
 * both in the variable and as text. Parse copies the arguments into args_ and repeats ParseOne,
 * which removes what it consumes, so the positional arguments are what remains. ParseOne, Set and
 * SetDefault all convert text through Entry::SetValue, but SetDefault leaves actual_, the record
 * of flags given, alone. A parse failure prints its message and the usage before it is returned.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace cwent::base {

const Error kErrHelp = Error::New("flag: help requested");

namespace {

// The two failures of Go's number and bool parsers, as the flag package
// reports them.
const Error& ErrParse() {
  // Built on first use, so the parsers also work when called while other files' globals are still
  // being initialised.
  static const Error e = Error::New("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

// Setting this bit maps 'X' to 'x' but also alters other characters. Only letters land in 'a' to
// 'z', so callers must compare the result with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: underscores only between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Remembers the previous character's class: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1" pass.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one: in "1__0" the second finds saw already
      // '_'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore has no digit after it, so it is refused here.
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64): base from the prefix (0x, 0o, 0b, a
// leading 0 for octal), underscores between digits.
Result<uint64_t> ParseGoUint(std::string_view s) {
  if (s.empty()) return ErrParse();
  // UnderscoreOK needs the base prefix, which is cut from s below, so the full text is kept.
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. Bare "0x" falls through to octal, where x
    // has digit value 33 and is refused; bare "0" leaves no digits and gives 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return ErrParse();
    }
    // This also catches digits valid only in a larger base, such as the 8 in "08", which is read
    // as octal.
    if (d >= base) return ErrParse();
    // Tested before multiplying, because unsigned overflow would wrap silently. For
    // 18446744073709551616 the last digit 6 allows n up to 1844674407370955160, but n ends in 161,
    // so it is out of range.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return ErrRange();
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return ErrParse();
  return n;
}

// Go's strconv.ParseInt(s, 0, 64).
Result<int64_t> ParseGoInt(std::string_view s) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    // Just one sign is removed; a second one reaches ParseGoUint, which refuses it as a non-digit.
    s.remove_prefix(1);
  }
  Result<uint64_t> u = ParseGoUint(s);
  if (!u.ok()) return u.error();
  // The magnitude 2^63 fits only as a negative number, hence the two different comparisons below.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return ErrRange();
  if (neg && *u > kCutoff) return ErrRange();
  // Negation is done unsigned, where it wraps: for 2^63 it gives 2^63 again, which converts to the
  // smallest int64_t. Negating the signed value would overflow.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

}  // namespace

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ErrParse();
}

// One flag: its description and its value, bound to storage.
struct FlagSet::Entry {
  Flag flag;
  // The definition sets the one pointer that matches flag.kind, and the others stay null. The
  // storage is read again by Text, so it must live as long as the flag is used.
  std::string* s = nullptr;
  bool* b = nullptr;
  int64_t* i = nullptr;
  // Consulted for kInt alone.
  int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
  uint64_t* u = nullptr;
  Duration* d = nullptr;
  std::function<Error(std::string_view)> fn;

  // Stores after conversion and range checks have passed, so a refused value leaves the old one in
  // place.
  Error SetValue(std::string_view v) {
    switch (flag.kind) {
      case Kind::kString:
        *s = std::string(v);
        return Error();
      case Kind::kBool: {
        Result<bool> r = ParseGoBool(v);
        if (!r.ok()) return r.error();
        *b = *r;
        return Error();
      }
      case Kind::kInt: {
        Result<int64_t> r = ParseGoInt(v);
        if (!r.ok()) return r.error();
        if (*r < min || *r > max) return ErrRange();
        *i = *r;
        return Error();
      }
      case Kind::kUint: {
        Result<uint64_t> r = ParseGoUint(v);
        if (!r.ok()) return r.error();
        *u = *r;
        return Error();
      }
      case Kind::kDuration: {
        Result<Duration> r = Duration::Parse(v);
        // The duration parser's own error is replaced, so a bad duration reads "parse error" like
        // a bad number.
        if (!r.ok()) return ErrParse();
        *d = *r;
        return Error();
      }
      case Kind::kFunc:
        return fn(v);
    }
    return Error();
  }

  // Reads through the bound pointer, so it also reflects a change the caller made directly to the
  // variable.
  std::string Text() const {
    switch (flag.kind) {
      case Kind::kString:
        return *s;
      case Kind::kBool:
        return *b ? "true" : "false";
      case Kind::kInt:
        return std::to_string(*i);
      case Kind::kUint:
        return std::to_string(*u);
      case Kind::kDuration:
        return d->String();
      case Kind::kFunc:
        return "";
    }
    return "";
  }

  // The text of the type's zero value: a default equal to it is not shown.
  std::string ZeroText() const {
    switch (flag.kind) {
      case Kind::kBool:
        return "false";
      case Kind::kInt:
      case Kind::kUint:
        return "0";
      case Kind::kDuration:
        // Has to match what Duration::String gives for zero, since DefaultsText compares the two
        // texts.
        return "0s";
      default:
        return "";
    }
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here because Entry is incomplete in the header, and destroying the unique_ptr values in
// formal_ needs the full type.
FlagSet::~FlagSet() = default;

// The returned pointer stays valid for the FlagSet's lifetime, because entries are held by
// unique_ptr and none is removed.
FlagSet::Entry* FlagSet::Define(std::string_view name, std::string_view usage, Kind kind) {
  std::string key(name);
  // Programming errors, as in Go, where they panic.
  std::string bad;
  if (key.empty() || key[0] == '-') {
    bad = Sprintf("flag %q begins with -\n", key);
  } else if (key.find('=') != std::string::npos) {
    bad = Sprintf("flag %q contains =\n", key);
  } else if (formal_.count(key) != 0) {
    bad = name_.empty() ? Sprintf("flag redefined: %s\n", key) : Sprintf("%s flag redefined: %s\n", name_, key);
  }
  if (!bad.empty()) {
    // Goes straight to stderr and not through out_, so the reason shows even when output is
    // redirected by SetOutput.
    std::fputs(bad.c_str(), stderr);
    std::abort();
  }
  auto e = std::make_unique<Entry>();
  e->flag.name = key;
  e->flag.usage = std::string(usage);
  e->flag.kind = kind;
  // Taken now because e is empty once it has been moved into the map.
  Entry* raw = e.get();
  formal_.emplace(std::move(key), std::move(e));
  return raw;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  Entry* e = Define(name, usage, Kind::kString);
  e->s = p;
  *p = std::string(def);
  e->flag.def_value = *p;
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  Entry* e = Define(name, usage, Kind::kBool);
  e->b = p;
  *p = def;
  // Text reads *p, so the default must be stored before this line; the same order holds in the
  // other typed definitions.
  e->flag.def_value = e->Text();
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage, int64_t min,
                     int64_t max) {
  // The default itself is not checked against min and max, only values that are parsed later.
  Entry* e = Define(name, usage, Kind::kInt);
  e->i = p;
  e->min = min;
  e->max = max;
  *p = def;
  e->flag.def_value = e->Text();
}

void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  Entry* e = Define(name, usage, Kind::kUint);
  e->u = p;
  *p = def;
  e->flag.def_value = e->Text();
}

void FlagSet::DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage) {
  Entry* e = Define(name, usage, Kind::kDuration);
  e->d = p;
  *p = def;
  e->flag.def_value = e->Text();
}

const std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  // The vector holds pointers, so when it grows the strings stay where they are and addresses
  // returned earlier remain valid. The other owning variants rely on the same thing.
  own_strings_.push_back(std::make_unique<std::string>());
  StringVar(own_strings_.back().get(), name, def, usage);
  return own_strings_.back().get();
}

const bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  own_bools_.push_back(std::make_unique<bool>());
  BoolVar(own_bools_.back().get(), name, def, usage);
  return own_bools_.back().get();
}

const int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  own_ints_.push_back(std::make_unique<int64_t>());
  IntVar(own_ints_.back().get(), name, def, usage);
  return own_ints_.back().get();
}

const uint64_t* FlagSet::Uint(std::string_view name, uint64_t def, std::string_view usage) {
  own_uints_.push_back(std::make_unique<uint64_t>());
  UintVar(own_uints_.back().get(), name, def, usage);
  return own_uints_.back().get();
}

const Duration* FlagSet::DurationFlag(std::string_view name, Duration def, std::string_view usage) {
  own_durations_.push_back(std::make_unique<Duration>());
  DurationVar(own_durations_.back().get(), name, def, usage);
  return own_durations_.back().get();
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Error(std::string_view)> fn) {
  // def_value stays empty, which equals the zero text, so the usage shows no default for it.
  Entry* e = Define(name, usage, Kind::kFunc);
  e->fn = std::move(fn);
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? nullptr : &it->second->flag;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  // Returns the bare parser error, such as "parse error", without the flag name or value that
  // ParseOne adds.
  if (Error err = it->second->SetValue(value)) return err;
  actual_[it->first] = it->second.get();
  return Error();
}

// Writes the same storage the command line does, so call it before Parse or it will replace a
// value the user gave.
Error FlagSet::SetDefault(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  Entry* e = it->second.get();
  // Applying a default would mean running the callback, so it is refused.
  if (e->flag.kind == Kind::kFunc) return Errorf("flag -%s has no default", name);
  if (Error err = e->SetValue(value)) {
    if (e->flag.kind == Kind::kBool) return Errorf("invalid boolean value %q for -%s: %v", value, name, err);
    return Errorf("invalid value %q for flag -%s: %v", value, name, err);
  }
  // Rebuilt from the parsed value, so "90s" is shown as "1m30s".
  e->flag.def_value = e->Text();
  return Error();
}

std::string FlagSet::ValueText(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? std::string() : it->second->Text();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : actual_) fn(e->flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : formal_) fn(e->flag);
}

void FlagSet::Output(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, e] : formal_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; else the type does.
    std::string usage = e->flag.usage;
    std::string word;
    bool quoted = false;
    // Both back-quotes are needed; with a lone one the usage is printed unchanged. "a `count` of
    // things" gives the word "count" and the usage "a count of things".
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + word + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (e->flag.kind) {
        case Kind::kString:
          word = "string";
          break;
        case Kind::kBool:
          break;
        case Kind::kInt:
          word = "int";
          break;
        case Kind::kUint:
          word = "uint";
          break;
        case Kind::kDuration:
          word = "duration";
          break;
        case Kind::kFunc:
          word = "value";
          break;
      }
    }
    // The length test below relies on this order: "  -v" is exactly 4 characters, while any added
    // word makes the line longer.
    if (!word.empty()) line += " " + word;
    // One-letter flags without a type word keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      // Continuation lines get the same indent as the first, so multi-line usage stays aligned.
      if (c == '\n') line += "    \t";
    }
    if (e->flag.def_value != e->ZeroText()) {
      if (e->flag.kind == Kind::kString) {
        line += Sprintf(" (default %q)", e->flag.def_value);
      } else {
        line += " (default " + e->flag.def_value + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output(DefaultsText()); }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Output(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

// The message is finished text, not a format string, so a percent sign in a user's argument is
// printed as it is.
Error FlagSet::Failf(std::string message) {
  Output(message + "\n");
  Usage();
  return Error::New(std::move(message));
}

Error FlagSet::ParseOne(bool* more) {
  *more = false;
  if (args_.empty()) return Error();
  // A copy, because the front element is erased while s may still be needed.
  const std::string s = args_.front();
  // A positional argument or a lone "-" ends parsing and stays in args_.
  if (s.size() < 2 || s[0] != '-') return Error();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return Error();
    }
  }
  std::string name = s.substr(minuses);
  // Reported before the erase below, so the malformed argument is still the first of Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') return Failf("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "interface=a=b" gives the value "a=b". has_value keeps an explicit
  // empty value apart from a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Checked after the lookup, so a program that defines its own "help" or "h" gets that flag
    // instead.
    if (name == "help" || name == "h") {
      Usage();
      return kErrHelp;
    }
    return Failf("flag provided but not defined: -" + name);
  }
  Entry* e = it->second.get();
  if (e->flag.kind == Kind::kBool) {
    // A bool never takes the next argument: "-dns false" is dns=true and a
    // positional "false".
    if (Error err = e->SetValue(has_value ? std::string_view(value) : std::string_view("true"))) {
      return Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
    }
  } else {
    // The next argument is taken even when it starts with a dash, which is how "-n -5" sets -5.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Failf("flag needs an argument: -" + name);
    if (Error err = e->SetValue(value)) {
      return Failf(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  // Reached after the value was accepted, so a refused flag is not marked as given by this
  // argument.
  actual_[it->first] = e;
  *more = true;
  return Error();
}

// Stops at the first error; flags handled before it keep their new values. A second call replaces
// args_ but does not clear actual_.
Error FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    bool more = false;
    if (Error err = ParseOne(&more)) return err;
    if (!more) return Error();
  }
}

}  // namespace cwent::base
