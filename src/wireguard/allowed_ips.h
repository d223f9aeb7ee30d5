#pragma once

// The device's allowed-IPs table: IPv4 prefixes, each owned by one peer,
// looked up by longest prefix match. Thread-safe; lookups share a lock.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/ipv4.h"

namespace cwent::wireguard {

template <class Owner>  // a pointer-like handle compared by identity
class AllowedIPs {
 public:
  // Adds prefix (host bits cleared) to owner, taking it from any other owner.
  void Insert(base::IPv4Prefix prefix, Owner owner) {
    std::unique_lock lk(mu_);
    prefix = prefix.Masked();
    auto& level = levels_[prefix.bits()];
    uint32_t key = prefix.addr().value();
    auto it = level.find(key);
    if (it != level.end()) {
      if (it->second == owner) return;
      DropFromOwnerList(it->second, prefix);
      it->second = owner;
    } else {
      level.emplace(key, owner);
      used_ |= uint64_t{1} << prefix.bits();
    }
    by_owner_[owner].push_back(prefix);
  }

  // Removes prefix only when owner holds it; true when it did.
  bool Remove(base::IPv4Prefix prefix, Owner owner) {
    std::unique_lock lk(mu_);
    prefix = prefix.Masked();
    auto& level = levels_[prefix.bits()];
    auto it = level.find(prefix.addr().value());
    if (it == level.end() || it->second != owner) return false;
    level.erase(it);
    if (level.empty()) used_ &= ~(uint64_t{1} << prefix.bits());
    DropFromOwnerList(owner, prefix);
    return true;
  }

  void RemoveOwner(Owner owner) {
    std::unique_lock lk(mu_);
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return;
    for (const auto& p : it->second) {
      auto& level = levels_[p.bits()];
      level.erase(p.addr().value());
      if (level.empty()) used_ &= ~(uint64_t{1} << p.bits());
    }
    by_owner_.erase(it);
  }

  // The owner of the longest prefix containing addr, or a null Owner.
  Owner Lookup(uint32_t addr) const {
    std::shared_lock lk(mu_);
    uint64_t used = used_;
    while (used) {
      int bits = 63 - std::countl_zero(used);
      used &= ~(uint64_t{1} << bits);
      uint32_t masked = bits == 0 ? 0 : addr & (~uint32_t{0} << (32 - bits));
      const auto& level = levels_[bits];
      auto it = level.find(masked);
      if (it != level.end()) return it->second;
    }
    return Owner();
  }

  // owner's prefixes, ordered by address then length.
  std::vector<base::IPv4Prefix> PrefixesOf(Owner owner) const {
    std::shared_lock lk(mu_);
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return {};
    std::vector<base::IPv4Prefix> out = it->second;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void DropFromOwnerList(Owner owner, base::IPv4Prefix prefix) {
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), prefix), list.end());
    if (list.empty()) by_owner_.erase(it);
  }

  mutable std::shared_mutex mu_;
  std::array<std::unordered_map<uint32_t, Owner>, 33> levels_;
  uint64_t used_ = 0;  // bit n: some prefix of length n exists
  std::unordered_map<Owner, std::vector<base::IPv4Prefix>> by_owner_;
};

}  // namespace cwent::wireguard
