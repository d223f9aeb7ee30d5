#pragma once

#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"

namespace cwent::cli {

// Text from the control, from other devices or from the node's files, with
// control characters escaped so it cannot steer the terminal.
inline std::string shown(std::string_view s) { return base::SanitizeForLog(s, std::numeric_limits<size_t>::max()); }

}  // namespace cwent::cli
