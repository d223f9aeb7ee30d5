#pragma once

// Network helpers shared by the node's clients.

#include "platform/http.h"

namespace cwent::netx {

// The transport of every control client: the platform's process-wide HTTP
// transport (one pool of keep-alive connections, proxies from the standard
// environment variables, the system's trust store). Because the pool is
// shared, closing the idle connections through one client closes them for
// all.
platform::HttpTransport& HTTPTransport();

}  // namespace cwent::netx
