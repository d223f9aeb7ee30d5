#pragma once

// Per-source token buckets for handshake messages: one source sending
// handshakes at full speed gets a trickle through, so it can neither fill the
// handshake queue nor put the device under load for everyone else. Memory is
// bounded: sources idle long enough to have a full bucket again are dropped,
// and beyond the cap the source seen least recently makes room.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cwent::wireguard {

class HandshakeRateLimiter {
 public:
  struct Limits {
    int per_second = 20;  // messages each source may send, sustained
    int burst = 5;        // messages a quiet source may send at once
    size_t max_sources = 4096;
  };

  HandshakeRateLimiter() : HandshakeRateLimiter(Limits{}) {}
  explicit HandshakeRateLimiter(Limits limits);

  // Whether one more message from source may pass at now_ns (monotonic);
  // a message that passes takes a token. Thread-safe.
  bool Allow(std::string_view source, int64_t now_ns);

  // Sources being tracked.
  size_t Size();

 private:
  struct Entry {
    int64_t credit_ns;  // tokens, in nanoseconds of refill
    int64_t last_ns;
    std::list<std::string>::iterator lru;
  };

  void PruneLocked(int64_t now_ns);

  const int64_t cost_ns_;  // one token
  const int64_t full_ns_;  // a full bucket
  const size_t max_sources_;
  std::mutex mu_;
  std::list<std::string> lru_;  // most recently seen first
  std::unordered_map<std::string, Entry> sources_;
};

}  // namespace cwent::wireguard
