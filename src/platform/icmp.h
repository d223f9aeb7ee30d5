#pragma once

// One ICMP echo to an IPv4 address (IcmpSendEcho on Windows; an ICMP datagram
// socket on Linux, with a raw-socket fallback). Every call opens and closes
// its own socket, so echoes to several targets may run at the same time.

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace cwent::platform
