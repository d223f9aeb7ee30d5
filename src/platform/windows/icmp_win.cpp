// ICMP echo through the IP Helper's IcmpSendEcho.

#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/ipv4.h"
#include "platform/icmp.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {

// Every failure is told in r.failure; rtt_ms is set only when the echo succeeded.
EchoResult EchoOnce(const std::string& target, std::string_view payload, base::Duration timeout) {
  EchoResult r;
  base::Result<base::IPv4Addr> addr = base::IPv4Addr::Parse(target);
  if (!addr.ok()) {
    r.failure = "not an IPv4 address: " + target;
    return r;
  }
  windows_internal::Handle icmp(IcmpCreateFile());
  if (!icmp.valid()) {
    r.failure = "no reply: " + windows_internal::ErrorText(GetLastError());
    return r;
  }
  int64_t ms = timeout.nanoseconds() / 1000000;
  // Fractions of a millisecond are dropped, but the wait is at least 1: 2.5 ms gives 2, and 0.4 ms
  // gives 1.
  DWORD wait = ms <= 0 ? 1 : ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
  // Room for one reply, its payload and an ICMP error's worth besides.
  std::vector<char> reply(sizeof(ICMP_ECHO_REPLY) + payload.size() + 8 + 64);
  // value() is in host order, while IPAddr is in network order.
  IPAddr dst = htonl(addr->value());
  DWORD n = IcmpSendEcho(icmp.get(), dst, const_cast<char*>(payload.data()), static_cast<WORD>(payload.size()), nullptr,
                         reply.data(), static_cast<DWORD>(reply.size()), wait);
  if (n == 0) {
    DWORD e = GetLastError();
    r.failure = e == IP_REQ_TIMED_OUT ? "timed out" : "no reply: " + windows_internal::ErrorText(e);
    return r;
  }
  const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  if (echo->Status == IP_REQ_TIMED_OUT) {
    r.failure = "timed out";
    return r;
  }
  // A reply can also carry an ICMP error, such as an unreachable destination, so having one is not
  // yet success.
  if (echo->Status != IP_SUCCESS) {
    r.failure = "no reply: " + windows_internal::ErrorText(echo->Status);
    return r;
  }
  r.rtt_ms = echo->RoundTripTime;
  return r;
}

// IcmpSendEcho blocks for its reply, so a burst's echoes run on threads of
// their own, each writing only its slot.
std::vector<EchoResult> EchoBurst(const std::string& target, std::string_view payload, int count,
                                  base::Duration interval, base::Duration timeout,
                                  const std::function<bool()>& stopped) {
  // A negative count gives no slots. The vector keeps its size while threads run, because each
  // holds a pointer into it.
  std::vector<EchoResult> slots(static_cast<size_t>(count < 0 ? 0 : count));
  size_t started = 0;
  {
    std::vector<std::thread> echoes;
    for (; started < slots.size(); ++started) {
      if (started > 0 && interval > base::Duration()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(interval.nanoseconds()));
      }
      // Asked after the pause, so a stop during the interval prevents the next echo; those already
      // started are still awaited.
      if (stopped && stopped()) break;
      echoes.emplace_back([&target, payload, timeout, slot = &slots[started]] {
        *slot = EchoOnce(target, payload, timeout);
      });
    }
    // The threads use target, the payload's bytes and the slots, so all must end before this
    // returns.
    for (auto& t : echoes) t.join();
  }
  // Slots without an echo are dropped: a stop after 3 of 10 returns 3 results.
  slots.resize(started);
  return slots;
}

}  // namespace cwent::platform
