/*
 * Turns an errno into its system text, lower-casing the first letter unless the second is also a
 * capital.
 */
#include "base/errno_posix.h"

#include <string.h>

namespace cwent::base {

std::string ErrnoText(int e) {
  char buf[256];
  // This is the GNU strerror_r, whose returned pointer need not be buf, so the text is taken from
  // the return value.
  std::string s = strerror_r(e, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace cwent::base
