/*
 * Keeps each source's token bucket as nanoseconds of refill, so one clock difference is both the
 * time passed and the credit earned. Each Allow first drops idle sources from the back of the
 * recency list, then charges the source or adds it. The list and the map hold the same keys and
 * change together under one mutex.
 */
#include "wireguard/ratelimiter.h"

#include <algorithm>

namespace cwent::wireguard {

HandshakeRateLimiter::HandshakeRateLimiter(Limits limits)
    : cost_ns_(1000000000 / std::max(limits.per_second, 1)),
      full_ns_(cost_ns_ * std::max(limits.burst, 1)),
      max_sources_(std::max<size_t>(limits.max_sources, 1)) {}

void HandshakeRateLimiter::PruneLocked(int64_t now_ns) {
  // A source whose bucket has refilled is no different from one never seen.
  while (!lru_.empty()) {
    auto it = sources_.find(lru_.back());
    if (now_ns - it->second.last_ns < full_ns_) break;
    sources_.erase(it);
    lru_.pop_back();
  }
}

bool HandshakeRateLimiter::Allow(std::string_view source, int64_t now_ns) {
  std::lock_guard lk(mu_);
  PruneLocked(now_ns);
  std::string key(source);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= max_sources_) {
      sources_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(key);
    sources_.emplace(std::move(key), Entry{full_ns_ - cost_ns_, now_ns, lru_.begin()});
    return true;
  }
  Entry& e = it->second;
  // At the default 20 per second a token costs 50 ms: 49 ms after emptying the bucket a message is
  // refused, at 50 ms one passes.
  e.credit_ns = std::min(full_ns_, e.credit_ns + std::max<int64_t>(now_ns - e.last_ns, 0));
  e.last_ns = std::max(e.last_ns, now_ns);
  // Moves the node without invalidating the stored iterator; refused messages count as seen too.
  lru_.splice(lru_.begin(), lru_, e.lru);
  if (e.credit_ns < cost_ns_) return false;
  e.credit_ns -= cost_ns_;
  return true;
}

size_t HandshakeRateLimiter::Size() {
  std::lock_guard lk(mu_);
  return sources_.size();
}

}  // namespace cwent::wireguard
