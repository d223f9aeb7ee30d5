#pragma once

// The system's half of LookupIPv4 (netif_common.cpp holds the portable one).

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"

namespace cwent::platform::netif_internal {

// The system resolver's IPv4 answers for host (IPv4-mapped ones made plain),
// in its order, repeats and all; it may block for long. Errors read
// "lookup <host>: <reason>".
base::Result<std::vector<base::IPv4Addr>> ResolveIPv4(const std::string& host);

}  // namespace cwent::platform::netif_internal
