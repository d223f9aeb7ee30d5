#pragma once

// What the net check needs of the socket it runs over: a binding against one
// reflector, answered on that same socket, and the socket's local port.

#include <cstdint>

#include "base/error.h"
#include "base/time.h"
#include "stun/addr.h"

namespace cwent::netcheck {

class Binder {
 public:
  virtual ~Binder() = default;
  // This socket's address and port as the reflector saw them.
  virtual base::Result<stun::AddrPort> Binding(const stun::AddrPort& reflector, base::Duration timeout) = 0;
  // 0 when the socket is not open.
  virtual uint16_t LocalPort() const = 0;
};

}  // namespace cwent::netcheck
