#pragma once

// The node's responder: the published zones, and the answer to one query
// from them, authoritative, without recursion or forwarding.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/ipv4.h"
#include "dns/zone.h"

namespace cwent::dns {

// Time to live of A and PTR answers, and of every SOA record.
inline constexpr uint32_t kRecordTTL = 30;
inline constexpr uint32_t kSOATTL = 10;

// Whether some zone of the list answers at addr.
bool IsResolverIn(const ZoneList& zones, base::IPv4Addr addr);

class Resolver {
 public:
  Resolver();

  // The list published last; readers walk it without a lock.
  std::shared_ptr<const ZoneList> Zones() const { return zones_.load(std::memory_order_acquire); }
  // Publishes a copy of the list; zones are never changed in place.
  void SetZones(const ZoneList& zones);
  bool IsResolver(base::IPv4Addr addr) const { return IsResolverIn(*Zones(), addr); }

  // The reply to one query message, or nullopt when nothing is to be sent.
  // headroom bytes are left free before the reply (for the packet headers).
  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> query, size_t headroom = 0) const;

 private:
  std::atomic<std::shared_ptr<const ZoneList>> zones_;
};

std::shared_ptr<Resolver> NewResolver();

}  // namespace cwent::dns
