#pragma once

// ICMP echo to an IPv4 address (IcmpSendEcho on Windows; an ICMP datagram
// socket on Linux, with a raw-socket fallback). Every call opens and closes
// its own socket, so echoes to several targets may run at the same time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace cwent::platform {

// The outcome of one echo: rtt_ms >= 0 (whole milliseconds, 0 is a valid
// sample) on success; otherwise rtt_ms < 0 and failure says why:
//   "not an IPv4 address: <target>"   target is not a plain dotted IPv4
//   "no reply: <system error text>"   the socket could not be opened or used
//   "timed out"                       no reply within the time-out
struct EchoResult {
  std::string failure;
  int64_t rtt_ms = -1;

  bool ok() const { return rtt_ms >= 0; }
};

// Sends one echo request with payload and waits for its reply up to timeout
// (truncated to whole milliseconds; callers pass at least one second).
EchoResult EchoOnce(const std::string& target, std::string_view payload, base::Duration timeout);

// count echoes to one target as if each had its own socket, without a thread
// each: the first starts at once and each next one interval after the one
// before (interval <= 0: all at once); each waits up to timeout (as above)
// for its own reply. stopped (may be empty) is asked before each start: once
// it is true no further echo starts. One result per echo started, in start
// order.
std::vector<EchoResult> EchoBurst(const std::string& target, std::string_view payload, int count,
                                  base::Duration interval, base::Duration timeout,
                                  const std::function<bool()>& stopped);

}  // namespace cwent::platform
