// LookupIPv4 over the system resolver of netif_common.h.

#include "platform/netif_common.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/netif.h"

namespace cwent::platform {

base::Result<std::vector<base::IPv4Addr>> LookupIPv4(const std::string& host, base::Duration timeout) {
  if (auto lit = base::IPv4Addr::Parse(host); lit.ok()) return std::vector<base::IPv4Addr>{*lit};
  // The system resolver has no time-out: it runs on a thread of its own that
  // may outlive this call; the shared record keeps its answer valid.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<base::IPv4Addr>> result = base::Error::New("no answer");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    auto r = netif_internal::ResolveIPv4(host);
    if (r.ok()) {
      std::vector<base::IPv4Addr> ips;
      for (const auto& ip : *r) {
        bool seen = false;
        for (const auto& x : ips) seen = seen || x == ip;
        if (!seen) ips.push_back(ip);
      }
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
