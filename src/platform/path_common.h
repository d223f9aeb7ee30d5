#pragma once

// The lexical path cleaning shared by the platforms' CleanPath.

#include <string>
#include <string_view>

namespace cwent::platform::path_internal {

// Cleans path (no volume name) the way CleanPath describes: separators are
// the characters is_sep accepts, written as sep. "" for an empty result.
std::string CleanLexical(std::string_view path, char sep, bool (*is_sep)(char));

}  // namespace cwent::platform::path_internal
