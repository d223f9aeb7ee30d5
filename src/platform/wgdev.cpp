/*
 * Checks an interface name against a length limit and a fixed ASCII set, so no slash, space or
 * non-ASCII byte gets through.
 */
#include "platform/wgdev.h"

namespace cwent::platform {

bool IsValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
              c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace cwent::platform
