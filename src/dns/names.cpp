/*
 * Turns free text into DNS labels and derives a network's domain and resolver address. DomainFor
 * uses Label to check a given domain and shortLabel to make one from the network id, while
 * ResolverFor is plain address arithmetic.
 */
#include "dns/names.h"

#include <algorithm>

#include "base/strings.h"

namespace cwent::dns {

std::string Label(std::string_view text) {
  std::string out;
  bool pending_sep = false;
  for (char raw : text) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_sep = true;
      continue;
    }
    // The hyphen waits for the next kept character, so leading and trailing separators never reach
    // out.
    if (pending_sep && !out.empty()) out += '-';
    pending_sep = false;
    out += c;
  }
  if (out.size() >= 64) {
    out.resize(63);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::string shortLabel(std::string_view text, size_t n) {
  std::string l = Label(text);
  l.erase(std::remove(l.begin(), l.end(), '-'), l.end());
  if (l.size() > n) l.resize(n);
  return l;
}

std::string DomainFor(std::string_view network_id, std::string_view domain) {
  std::string d = base::ToLowerASCII(domain);
  if (!d.empty() && d.back() == '.') d.pop_back();
  std::string suffix = "." + std::string(kOverlayZone);
  if (d.size() > suffix.size() && d.compare(d.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string part = d.substr(0, d.size() - suffix.size());
    // Text that Label leaves unchanged is already one label; "a.b" would become "a-b" and falls
    // through.
    if (Label(part) == part) return d;
  }
  return "n" + shortLabel(network_id, 6) + suffix;
}

std::optional<base::IPv4Addr> ResolverFor(const base::IPv4Prefix& prefix) {
  if (!prefix.IsValid() || prefix.bits() > 30) return std::nullopt;
  // With at most 30 prefix bits the two lowest bits are zero after masking, so adding one cannot
  // carry.
  return base::IPv4Addr(prefix.Masked().addr().value() + 1);
}

}  // namespace cwent::dns
