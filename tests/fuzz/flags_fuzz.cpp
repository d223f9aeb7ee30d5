// Command-line flags: the input's NUL-separated pieces are the arguments to
// a flag set with every kind of flag. A value that parsed prints as text
// that sets the same value again.
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  std::vector<std::string> args;
  std::string_view rest = fuzz::AsText(data, size);
  // "a", NUL, NUL, "b" gives three arguments, the middle one empty; a NUL at the very end adds no
  // empty argument after it.
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    // Needed before the next line: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last piece forever.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  base::FlagSet fs("fuzz");
  std::string output;
  // Collects what the flag set prints, so that it stays out of the fuzzer's own output.
  fs.SetOutput([&](std::string_view s) { output += s; });
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  base::Duration d;
  std::vector<std::string> seen;
  fs.StringVar(&s, "name", "default", "a text");
  fs.BoolVar(&b, "json", false, "a switch");
  fs.IntVar(&i, "count", -1, "a number");
  fs.UintVar(&u, "port", 41641, "a port");
  fs.DurationVar(&d, "timeout", base::Duration::Seconds(2), "a duration");
  fs.Func("exclude", "a repeated value", [&](std::string_view v) -> base::Error {
    // Refusing an empty value lets inputs reach the path where a callback's error comes back
    // through Parse.
    if (v.empty()) return base::Error::New("empty");
    seen.emplace_back(v);
    return base::Error();
  });
  const base::Error err = fs.Parse(args);
  if (err) {
    CWENT_FUZZ_CHECK(!err.message().empty());
    return 0;
  }
  CWENT_FUZZ_CHECK(fs.NArg() <= args.size());
  // "exclude" is left out because its callback collects values in a list and has no single
  // variable to compare.
  for (const char* name : {"name", "json", "count", "port", "timeout"}) {
    const std::string text = fs.ValueText(name);
    base::FlagSet again;
    again.SetOutput([](std::string_view) {});
    std::string s2;
    bool b2 = false;
    int64_t i2 = 0;
    uint64_t u2 = 0;
    base::Duration d2;
    // The defaults mostly differ from those above, such as 0 against 41641 for "port", so a Set
    // that stored nothing would show up in the text comparison.
    again.StringVar(&s2, "name", "", "");
    again.BoolVar(&b2, "json", false, "");
    again.IntVar(&i2, "count", 0, "");
    again.UintVar(&u2, "port", 0, "");
    again.DurationVar(&d2, "timeout", base::Duration(), "");
    // Set returns an error that tests true on failure, so the negation demands success.
    CWENT_FUZZ_CHECK(!again.Set(name, text));
    CWENT_FUZZ_CHECK(again.ValueText(name) == text);
  }
  (void)fs.DefaultsText();
  return 0;
}
