#pragma once

// The learned-endpoints file of the state directory: the endpoints the
// device learned by itself, by peer key, carried across a restart.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cwent::engine {

// Peer key (lower-case hex) -> endpoint text.
using Learned = std::map<std::string, std::string>;

// The entries of the file's text; entries whose key is no peer key or whose
// value is no text are left out, and a broken file has none.
Learned parseLearned(std::string_view text);
// The file's text for the entries.
base::Result<std::string> formatLearned(const Learned& learned);

}  // namespace cwent::engine
