// The interface list over getifaddrs and the system resolver over
// getaddrinfo.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <map>

#include "base/format.h"
#include "platform/netif.h"
#include "platform/netif_common.h"
#include "platform/sockaddr.h"

namespace cwent::platform {
namespace {

using sockaddr_internal::V4Of;

// The prefix length of a netmask, or -1 when the mask is not a run of ones.
int maskBits(uint32_t mask) {
  int ones = std::popcount(mask);
  // A zero mask is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t want = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return mask == want ? ones : -1;
}

// The prefix length of an IPv6 netmask, or -1 when it is not a run of ones.
int mask6Bits(const sockaddr* sa) {
  const auto* m = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  int bits = 0;
  bool ended = false;
  for (int i = 0; i < 16; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = (m[i] >> b) & 1;
      // A one after a zero means the mask has a gap.
      if (one && ended) return -1;
      if (one) ++bits;
      else ended = true;
    }
  }
  return bits;
}

}  // namespace

// getifaddrs returns an entry per address, so one interface can appear several times; the entries
// are merged by name, in order of first appearance. An interface without an IPv4 address is still
// returned, with Addrs empty.
base::Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Errorf("list network interfaces: %s", std::strerror(errno));
  std::vector<NetInterface> out;
  // Holds positions in out rather than pointers, which would dangle when push_back reallocates the
  // vector.
  std::map<std::string, size_t> index;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::string name = ifa->ifa_name ? ifa->ifa_name : "";
    auto it = index.find(name);
    if (it == index.end()) {
      NetInterface ni;
      ni.Name = name;
      ni.Up = (ifa->ifa_flags & IFF_UP) != 0;
      ni.Loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      // out.size() is the position the push_back below will fill, so this must come first.
      it = index.emplace(name, out.size()).first;
      out.push_back(std::move(ni));
    }
    bool mapped = false;
    auto addr = V4Of(ifa->ifa_addr, &mapped);
    // The interface is already recorded by now; skipping here drops just this address.
    if (!addr || ifa->ifa_netmask == nullptr) continue;
    int bits = -1;
    if (!mapped && ifa->ifa_netmask->sa_family == AF_INET) {
      bits = maskBits(ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr));
    } else if (mapped && ifa->ifa_netmask->sa_family == AF_INET6) {
      int b6 = mask6Bits(ifa->ifa_netmask);
      // A mapped IPv4 address occupies the last 32 of the 128 bits, so the first 96 are taken off:
      // a /120 mask becomes 24, while /64 or a broken mask gives -1. The address is kept even
      // then, with -1 as its length.
      bits = b6 >= 96 ? b6 - 96 : -1;
    }
    out[it->second].Addrs.push_back(base::IPv4Prefix(base::IPv4Addr(*addr), bits));
  }
  freeifaddrs(list);
  return out;
}

// Gives 0 when no interface has that name; real indexes start at 1.
uint32_t InterfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

// IPv6 answers are filtered out after the lookup, so a host with nothing but IPv6 addresses gives
// an empty list, not an error.
base::Result<std::vector<base::IPv4Addr>> netif_internal::ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from repeating an address for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::vector<base::IPv4Addr> ips;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (auto v = V4Of(a->ai_addr)) ips.push_back(base::IPv4Addr(*v));
  }
  freeaddrinfo(res);
  return ips;
}

}  // namespace cwent::platform
