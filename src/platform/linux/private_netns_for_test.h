#pragma once

// Test scaffolding (header only, for tests): running a test body in a fresh,
// unnamed network namespace, so the links, addresses and routes it makes stay
// private to it and vanish with it.

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace cwent::platform::linux_test {

inline bool CanCreateTun() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

// Runs fn on a thread of its own that first moves into a new network namespace.
inline void InPrivateNetns(const std::function<void()>& fn) {
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << strerror(errno);
      return;
    }
    fn();
  });
  t.join();
}

}  // namespace cwent::platform::linux_test
