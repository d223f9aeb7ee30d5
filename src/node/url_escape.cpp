/*
 * Decides byte by byte which characters must be percent-encoded in a given part of a URL, through
 * ordered rules where the first match wins, and applies that decision to whole texts.
 */
#include "node/url_escape.h"

namespace cwent::node {
namespace {

bool InSet(unsigned char c, std::string_view set) { return c != 0 && set.find(static_cast<char>(c)) != set.npos; }

}  // namespace

bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if ((mode == EscapeMode::kHost || mode == EscapeMode::kZone) && InSet(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (InSet(c, "-_.~")) return false;
  if (InSet(c, "$&+,/:;=?@")) {
    switch (mode) {
      case EscapeMode::kPath:
        return c == '?';
      case EscapeMode::kPathSegment:
        return InSet(c, "/;,?");
      case EscapeMode::kUserPassword:
        return InSet(c, "@/?:");
      case EscapeMode::kFragment:
        return false;
      // Query components escape all of these; a host or zone gets here only with "/", "?" or "@",
      // the others having passed above.
      default:
        return true;
    }
  }
  if (mode == EscapeMode::kFragment && InSet(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out += '%';
      // High half first: "?" is 0x3F and becomes %3F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace cwent::node
