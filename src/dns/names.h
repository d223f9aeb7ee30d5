#pragma once

// The naming rules: free text to one DNS label, a network's domain under the
// overlay zone, and a network's resolver address.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/ipv4.h"

namespace cwent::dns {

// Every network's domain lies directly under this zone.
inline constexpr std::string_view kOverlayZone = "cwent.internal";

// One DNS label: ASCII letters lower-cased, a-z and 0-9 kept, every run of
// other bytes one "-" between kept characters; at most 63 bytes, never
// starting or ending with "-".
std::string Label(std::string_view text);

// Label(text) without hyphens, cut to its first n bytes.
std::string shortLabel(std::string_view text, size_t n);

// The network's domain: the control's domain when it is one label directly
// under the overlay zone (lower-cased, one final dot dropped), else
// "n" + shortLabel(network_id, 6) under the overlay zone.
std::string DomainFor(std::string_view network_id, std::string_view domain);

// The masked network address plus one, for prefixes up to /30.
std::optional<base::IPv4Addr> ResolverFor(const base::IPv4Prefix& prefix);

}  // namespace cwent::dns
