#pragma once

// The operating system's IPv4 configuration of the engine's adapters: the one
// /32 address, the MTU, routes through an adapter, and which interface a
// route to an address leaves through. Also the portable pieces of adapter
// identity shared by the platforms (the name of the adapter of a network, its
// GUID, the retry while a fresh adapter is not yet visible).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"

namespace cwent::platform {

// Replaces the adapter's IPv4 addresses with address/32, sets the MTU when
// mtu > 0 and brings the link up. "invalid IPv4 address %q" for anything but
// a plain IPv4 address; "assign %s to %s: the address is already used by
// another interface: %w" when another interface holds it.
base::Error ConfigureIPv4(const std::string& name, const std::string& address, int mtu);

// Installs the route for the masked prefix through the adapter (on-link). A
// route that exists already counts as done. Other failures: "route %s via %s: %w".
base::Error AddRoute(const std::string& name, const std::string& prefix);
// The same with a route metric (AddRoute's is 0).
base::Error AddRouteMetric(const std::string& name, const std::string& prefix, int metric);

// Removes it; a route or an adapter that is gone counts as done. Other
// failures: "unroute %s via %s: %w".
base::Error DelRoute(const std::string& name, const std::string& prefix);

// One route of the main table through an adapter.
struct AdapterRoute {
  base::IPv4Prefix prefix;
  int metric = 0;
};
// The IPv4 routes of the main table through the adapter (Linux; none when the
// adapter is gone), so that routes a node that ended without cleaning up left
// behind are found at its next start.
base::Result<std::vector<AdapterRoute>> AdapterRoutes(const std::string& name);
// DelRoute of the route with exactly this metric.
base::Error DelRouteMetric(const std::string& name, const std::string& prefix, int metric);

// For each address, in order, the name of the interface a UDP packet to it
// would leave through (empty when no interface holds the chosen source
// address), reading the system's interface list once for all of them.
std::vector<base::Result<std::string>> RouteIfaces(const std::vector<std::string>& addresses);
// The local address the system picks for a UDP packet to `address` (IPv4 or
// IPv4-mapped text; a connected socket, nothing is sent).
base::Result<base::IPv4Addr> RouteSource(const std::string& address);

// The adapter name for a network's index: index 0 is `base` itself, index k
// the platform's form of base and k + 1 ("%s-%d" on Linux, "%s %d" on
// Windows). Fails when the name is not a valid interface name here (Linux:
// longer than 15 bytes).
base::Result<std::string> AdapterName(const std::string& base, int index);

// A Windows interface GUID in its text order.
struct AdapterGUIDValue {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const AdapterGUIDValue&) const = default;
};

// A name-based (version 5 layout) GUID from the adapter name, the same for any
// letter case and surrounding blanks, so an adapter keeps its identity across
// restarts.
AdapterGUIDValue AdapterGUID(std::string_view name);

// Runs `op` up to 25 times while `not_found` says its error means the
// interface is not visible yet, sleeping 200 ms after each such result; any
// other result (success included) ends it. Returns the last result.
base::Error RetryNotFound(const std::function<base::Error()>& op,
                          const std::function<bool(const base::Error&)>& not_found,
                          const std::function<void(base::Duration)>& sleep);

}  // namespace cwent::platform
