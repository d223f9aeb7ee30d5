#pragma once

// The proxy choice of the WinHTTP transport, read from the environment by
// hand (WinHTTP does not read http_proxy, https_proxy or no_proxy).

#include <string>

namespace cwent::platform {

// Whether the no_proxy list exempts host (lower case) at port.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, int port);

// "host:port" of the proxy for one exchange, or "" for a direct one.
std::string ProxyFor(bool https, const std::string& host, int port);

}  // namespace cwent::platform
