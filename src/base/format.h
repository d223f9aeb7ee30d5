#pragma once

// Go-style formatting of the system's message texts. Verbs: %s %d %q %v %x %X
// %#x %t %f (with precision, e.g. %.1f %.0f) %w %%, with the flags '-', '0',
// '+', ' ', '#' and a width. %w formats an Error's message; Errorf keeps the
// first %w argument as the cause for Is/As. A verb that does not fit its
// argument prints Go's "%!d(string=x)" form; a missing argument "%!d(MISSING)".

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace cwent::base {

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration, kTime };

  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}      // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}    // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}                    // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FmtArg(I i) : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  FmtArg(I u) : kind_(Kind::kUint), u_(static_cast<uint64_t>(u)) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::kDouble), d_(d) {}                  // NOLINT
  FmtArg(float d) : kind_(Kind::kDouble), d_(d), f32_(true) {}       // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}          // NOLINT
  FmtArg(Duration d) : kind_(Kind::kDuration), i_(d.nanoseconds()) {}  // NOLINT
  FmtArg(const Time& t) : kind_(Kind::kTime), time_(&t) {}           // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool is_float32() const { return f32_; }  // shortest forms use float precision
  const Error& err() const { return *err_; }
  const Time& time() const { return *time_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool f32_ = false;
  const Error* err_ = nullptr;
  const Time* time_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// An error with the formatted message; the Error matched by the first %w
// becomes its cause (kept for Is/As). Without %w the error has no cause.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return ErrorfArgs(format, list);
  }
}

// Go's %q of a text: double quotes, backslash escapes (\a \b \f \n \r \t \v
// \\ \"), printable UTF-8 kept, other bytes as \xNN, non-printable runes as
// \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Escapes control characters and other non-printable or invalid text as Quote
// would (without the surrounding quotes; quote marks and backslashes stay as
// they are) and clips the result to at most max_bytes bytes, never inside a
// UTF-8 sequence or an escape, appending "..." when clipped. For text from
// outside that goes into a log line.
std::string SanitizeForLog(std::string_view s, size_t max_bytes = 256);

// Number of characters (UTF-8 code points) in s.
size_t RuneCount(std::string_view s);
// Pads s with blanks on the right (PadRight) or left (PadLeft) to width
// characters; longer texts are returned unchanged.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

}  // namespace cwent::base
