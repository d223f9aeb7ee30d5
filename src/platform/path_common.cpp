/*
 * Cleans, joins and compares paths as text, without touching the file system. CleanLexical does
 * the work with the separators it is handed, while the other two go through the platform's
 * CleanPath.
 */
#include <algorithm>

#include "platform/path_common.h"
#include "platform/system.h"

namespace cwent::platform {
namespace path_internal {

std::string JoinWith(std::string_view a, std::string_view b, char sep) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty part would add a leading separator and turn the relative "x" into a rooted
  // path.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += sep;
  joined += b;
  return CleanPath(joined);
}

// Builds the result in one pass, dropping the last kept element at each "..". Unrooted "a/../../b"
// gives "../b", since the second ".." has nothing left to remove and is kept; rooted "/a/../../b"
// gives "/b".
std::string CleanLexical(std::string_view path, char sep, bool (*is_sep)(char)) {
  if (path.empty()) return "";
  const bool rooted = is_sep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += sep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (is_sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || is_sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || is_sep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      while (r < n && !is_sep(path[r])) out += path[r++];
    }
  }
  return out;
}

}  // namespace path_internal

// Folds only ASCII letters; other bytes must match exactly.
bool PathsEqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string ca = CleanPath(a);
  std::string cb = CleanPath(b);
  return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace cwent::platform
