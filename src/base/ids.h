#pragma once

// The one rule for the node and network IDs the control chooses. Any text is
// escaped where it goes (a path segment, a query component, a relay frame),
// so only what escaping cannot make safe is refused: the empty text, "." and
// ".." (a URL resolver takes them as path steps), control bytes (so that they
// never reach a log, a configuration line or a file name), and more than
// kMaxIDBytes bytes.

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace cwent::base {

inline constexpr size_t kMaxIDBytes = 256;

// Errors read "invalid <what> %q"; an over-long one is clipped:
// "invalid <what> %.40q...: longer than 256 bytes".
Error CheckID(std::string_view what, std::string_view id);

}  // namespace cwent::base
