#pragma once

// The text of a POSIX errno, for the POSIX sources (base's and the Linux
// platform's).

#include <string>

namespace cwent::base {

// Go's spelling of an errno: the C library's text with a lower-case start
// ("no such file or directory"; an all-capitals word such as "EOF" stays).
std::string ErrnoText(int e);

}  // namespace cwent::base
