#include "platform/udp_endpoint.h"

#include <charconv>
#include <memory>

namespace cwent::platform {
namespace {

// Enough distinct sources for any real peer set; beyond it the cache restarts.
constexpr size_t kEndpointCacheMax = 4096;

// One to five decimal digits (leading zeros allowed), at most max.
bool parsePort(std::string_view s, uint32_t max, uint32_t& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

// The address in network byte order, as a sockaddr_in holds it.
uint32_t networkOrder(base::IPv4Addr ip) {
  uint8_t b[4] = {ip.octet(0), ip.octet(1), ip.octet(2), ip.octet(3)};
  uint32_t be;
  memcpy(&be, b, 4);
  return be;
}

}  // namespace

const EndpointPtr& UdpEndpointCache::Lookup(uint32_t addr_be, uint16_t port) {
  uint64_t key = (static_cast<uint64_t>(addr_be) << 16) | port;
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (cache_.size() >= kEndpointCacheMax) cache_.clear();
  return cache_.emplace(key, std::make_shared<UdpEndpoint>(addr_be, port)).first->second;
}

base::Result<EndpointPtr> ParseUdpEndpoint(std::string_view text) {
  if (!text.empty() && text.front() == '[') return base::Error::New("IPv6 endpoints are not supported");
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Error::New("missing port");
  std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return base::Error::New("IPv6 endpoints are not supported");
  uint32_t port = 0;
  if (!parsePort(text.substr(colon + 1), 65535, port)) return base::Error::New("bad port");
  // Exactly four decimal parts without leading zeros.
  auto addr = base::IPv4Addr::Parse(host);
  if (!addr.ok()) return base::Error::New("not an IPv4 address");
  return EndpointPtr(std::make_shared<UdpEndpoint>(networkOrder(*addr), static_cast<uint16_t>(port)));
}

}  // namespace cwent::platform
