#pragma once

// The lexical path cleaning and joining shared by the platforms' CleanPath
// and JoinPath.

#include <string>
#include <string_view>

namespace cwent::platform::path_internal {

// Cleans path (no volume name) the way CleanPath describes: separators are
// the characters is_sep accepts, written as sep. "" for an empty result.
std::string CleanLexical(std::string_view path, char sep, bool (*is_sep)(char));

// JoinPath with sep between a and b (an empty one joins nothing), cleaned
// by the platform's CleanPath.
std::string JoinWith(std::string_view a, std::string_view b, char sep);

}  // namespace cwent::platform::path_internal
