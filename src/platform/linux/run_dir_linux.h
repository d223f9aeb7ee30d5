#pragma once

// The node's run-time directory: where the local API socket and the tray
// quit file live.

#include <string>
#include <string_view>

#include "base/error.h"

namespace cwent::platform::linux_internal {

inline constexpr std::string_view kRunDir = "/run/corwent";

// Makes dir a directory that local users may enter but only its owner may
// change: created 0755 (with missing parents 0755) when absent; an existing
// one must be a real directory (not a link) owned by root, or by this
// process's user when it is not root, and not writable by group or others.
base::Error EnsureRunDir(const std::string& dir);

}  // namespace cwent::platform::linux_internal
