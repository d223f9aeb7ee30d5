#pragma once

// Command-line flags with the rules of Go's flag package: "-name" or
// "--name", "-name=value" or "-name value"; a bool flag alone means true and
// takes a value only after "=" (never the next argument); parsing stops at
// the first argument that is not a flag and after "--"; "-" alone is not a
// flag. One FlagSet per program or sub-command.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cwent::base {

// Returned by Parse for -h, -help or --help when no such flag is defined.
extern const Error kErrHelp;  // "flag: help requested"

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseGoBool(std::string_view s);

class FlagSet {
 public:
  enum class Kind { kString, kBool, kInt, kUint, kDuration, kFunc };

  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default as text, as the usage shows it
    Kind kind;
  };

  // name is the program or sub-command name shown by the default usage
  // ("Usage of <name>:"); empty gives "Usage:".
  explicit FlagSet(std::string name = "");
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Flags bound to the caller's storage; *p is set to the default now.
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  // A value outside min..max is refused as Go refuses one outside its type
  // ("value out of range"), so the caller may narrow it safely.
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage,
              int64_t min = std::numeric_limits<int64_t>::min(), int64_t max = std::numeric_limits<int64_t>::max());
  void UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage);
  // Flags with storage kept by the FlagSet (valid for its lifetime).
  const std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  const bool* Bool(std::string_view name, bool def, std::string_view usage);
  const int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  const uint64_t* Uint(std::string_view name, uint64_t def, std::string_view usage);
  const Duration* DurationFlag(std::string_view name, Duration def, std::string_view usage);
  // fn is called with the value each time the flag is given; its error
  // becomes "invalid value ... for flag -name: <error>".
  void Func(std::string_view name, std::string_view usage, std::function<Error(std::string_view)> fn);

  // Parses args (without the program or sub-command name). On an error or a
  // help request the message (errors only) and the usage go to the output.
  Error Parse(std::span<const std::string> args);
  Error Parse(std::initializer_list<std::string> args) { return Parse(std::vector<std::string>(args)); }
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // nullptr when no such flag.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as the command line would, and marks it as set.
  Error Set(std::string_view name, std::string_view value);
  // Replaces a flag's default (for example from an environment variable):
  // the value is parsed as the flag would parse it, becomes the current
  // value, and is what the usage shows as the default. The flag does not
  // count as set.
  Error SetDefault(std::string_view name, std::string_view value);
  // The flag's current value as text.
  std::string ValueText(std::string_view name) const;

  // The flags given on the command line (or with Set), in lexical order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every flag, in lexical order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

  // Where messages and usage go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // Replaces the usage printer (Go's FlagSet.Usage).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  const std::string& name() const { return name_; }

  // Go's PrintDefaults text: every flag in lexical order with its type
  // word, usage and non-zero default.
  std::string DefaultsText() const;
  void PrintDefaults() const;
  // The usage printer in effect (the default prints "Usage of <name>:" and
  // the defaults).
  void Usage() const;
  void Output(std::string_view text) const;

 private:
  struct Entry;
  Entry* Define(std::string_view name, std::string_view usage, Kind kind);
  // Parses one argument; *more false when flag parsing is over.
  Error ParseOne(bool* more);
  Error Failf(std::string message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Entry>> formal_;
  std::map<std::string, Entry*> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
  // Storage of the flags made by String, Bool, ...
  std::vector<std::unique_ptr<std::string>> own_strings_;
  std::vector<std::unique_ptr<bool>> own_bools_;
  std::vector<std::unique_ptr<int64_t>> own_ints_;
  std::vector<std::unique_ptr<uint64_t>> own_uints_;
  std::vector<std::unique_ptr<Duration>> own_durations_;
};

}  // namespace cwent::base
