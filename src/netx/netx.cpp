/*
 * Forwards to the platform's default HTTP transport and keeps no state here.
 */
#include "netx/netx.h"

namespace cwent::netx {

platform::HttpTransport& HTTPTransport() { return platform::DefaultHttpTransport(); }

}  // namespace cwent::netx
