#pragma once

namespace cwent::base {

// The version every program carries.
inline constexpr const char* kVersion = "1.6.0";

}  // namespace cwent::base
