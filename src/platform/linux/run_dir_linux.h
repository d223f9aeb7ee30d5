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

// The name of a tray quit event's file in the run-time directory: the word
// of "Global\<word>", "Local\<word>" or "<word>", with word of
// ^[A-Za-z0-9_.-]{1,64}$ other than "." and "..".
base::Result<std::string> QuitEventWord(const std::string& name);

}  // namespace cwent::platform::linux_internal
