/*
 * Refuses an ID by length first, then by content.
 */
#include "base/ids.h"

#include "base/format.h"

namespace cwent::base {

Error CheckID(std::string_view what, std::string_view id) {
  if (id.size() > kMaxIDBytes) return Errorf("invalid %s %.40q...: longer than %d bytes", what, id, kMaxIDBytes);
  bool bad = id.empty() || id == "." || id == "..";
  // Unsigned, so UTF-8 bytes from 0x80 up do not look negative and pass.
  for (unsigned char c : id) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) return Errorf("invalid %s %q", what, id);
  return Error();
}

}  // namespace cwent::base
