#pragma once

// The host's network interfaces with their IPv4 addresses, and host-name
// resolution to IPv4 addresses.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"

namespace cwent::platform {

// One host interface. Each address carries its prefix length; a mask that is
// not a run of ones gives an invalid prefix (it contains nothing).
struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<base::IPv4Prefix> Addrs;  // IPv4 only (IPv4-mapped forms made plain)
};

// Lists the system's interfaces in the system's order.
base::Result<std::vector<NetInterface>> Interfaces();

// The system's index of the interface with that name; 0 when none has it.
uint32_t InterfaceIndex(const std::string& name);

// Resolves host to its IPv4 addresses, giving up after timeout. An IP
// literal gives itself.
base::Result<std::vector<base::IPv4Addr>> LookupIPv4(const std::string& host, base::Duration timeout);

}  // namespace cwent::platform
