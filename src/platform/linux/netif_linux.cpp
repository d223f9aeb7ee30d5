#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/netif.h"

namespace cwent::platform {
namespace {

// The prefix length of a netmask, or -1 when the mask is not a run of ones.
int maskBits(uint32_t mask) {
  int ones = std::popcount(mask);
  uint32_t want = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return mask == want ? ones : -1;
}

bool v4From(const sockaddr* sa, uint32_t* out, int* mapped_shift) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    *out = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    *mapped_shift = 0;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(a6)) return false;
    uint32_t v;
    std::memcpy(&v, &a6->s6_addr[12], 4);
    *out = ntohl(v);
    *mapped_shift = 96;
    return true;
  }
  return false;
}

// The prefix length of an IPv6 netmask, or -1 when it is not a run of ones.
int mask6Bits(const sockaddr* sa) {
  const auto* m = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  int bits = 0;
  bool ended = false;
  for (int i = 0; i < 16; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = (m[i] >> b) & 1;
      if (one && ended) return -1;
      if (one) ++bits;
      else ended = true;
    }
  }
  return bits;
}

}  // namespace

base::Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Errorf("list network interfaces: %s", std::strerror(errno));
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::string name = ifa->ifa_name ? ifa->ifa_name : "";
    auto it = index.find(name);
    if (it == index.end()) {
      NetInterface ni;
      ni.Name = name;
      ni.Up = (ifa->ifa_flags & IFF_UP) != 0;
      ni.Loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      it = index.emplace(name, out.size()).first;
      out.push_back(std::move(ni));
    }
    uint32_t addr = 0;
    int shift = 0;
    if (!v4From(ifa->ifa_addr, &addr, &shift) || ifa->ifa_netmask == nullptr) continue;
    int bits = -1;
    if (shift == 0 && ifa->ifa_netmask->sa_family == AF_INET) {
      bits = maskBits(ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr));
    } else if (shift == 96 && ifa->ifa_netmask->sa_family == AF_INET6) {
      int b6 = mask6Bits(ifa->ifa_netmask);
      bits = b6 >= 96 ? b6 - 96 : -1;
    }
    out[it->second].Addrs.push_back(base::IPv4Prefix(base::IPv4Addr(addr), bits));
  }
  freeifaddrs(list);
  return out;
}

uint32_t InterfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

base::Result<std::vector<base::IPv4Addr>> LookupIPv4(const std::string& host, base::Duration timeout) {
  if (auto lit = base::IPv4Addr::Parse(host); lit.ok()) return std::vector<base::IPv4Addr>{*lit};
  // getaddrinfo has no time-out: it runs on a thread of its own that may
  // outlive this call; the shared record keeps its answer valid.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<base::IPv4Addr>> result = base::Error::New("no answer");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    base::Result<std::vector<base::IPv4Addr>> r = base::Error::New("no answer");
    if (rc != 0) {
      r = base::Errorf("lookup %s: %s", host, gai_strerror(rc));
    } else {
      std::vector<base::IPv4Addr> ips;
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        uint32_t v = 0;
        int shift = 0;
        if (!v4From(a->ai_addr, &v, &shift)) continue;
        base::IPv4Addr ip(v);
        bool seen = false;
        for (const auto& x : ips) seen = seen || x == ip;
        if (!seen) ips.push_back(ip);
      }
      freeaddrinfo(res);
      if (ips.empty()) {
        r = base::Errorf("lookup %s: no IPv4 address", host);
      } else {
        r = std::move(ips);
      }
    }
    std::lock_guard lk(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lk(shared->mu);
  if (!shared->cv.wait_for(lk, std::chrono::nanoseconds(timeout.nanoseconds()), [&] { return shared->done; })) {
    return base::Errorf("lookup %s: timed out after %v", host, timeout);
  }
  return shared->result;
}

}  // namespace cwent::platform
