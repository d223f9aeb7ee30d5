#pragma once

// Factories for the operating system's pieces under a WireGuard device: the
// TUN device, the standard UDP transport, and the local stream sockets that
// carry the text configuration protocol.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/bind.h"
#include "platform/stream.h"
#include "platform/tun.h"

namespace cwent::platform {

// Interface names accepted from outside: ^[A-Za-z0-9_=+.-]{1,15}$, not "." or "..".
bool IsValidInterfaceName(std::string_view name);

// Creates (or attaches to) the TUN device `name` and sets its MTU. Bringing the
// link up and assigning addresses is left to the caller.
base::Result<std::unique_ptr<Tun>> CreateTUN(std::string_view name, int mtu);

// The standard IPv4 UDP transport (0.0.0.0:port).
std::unique_ptr<Bind> NewStdBind();

// A stream listener at `path` with the given file mode. A stale socket file is
// replaced; anything else at `path`, or a socket someone still serves, is an
// error. A missing parent directory is created with mode 0700.
base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path, uint32_t mode);
base::Result<std::unique_ptr<Stream>> DialUnix(const std::string& path);

// Where `wg` looks for the text configuration socket of `interface`.
base::Result<std::string> UAPIPath(std::string_view interface);
// Listens on UAPIPath(interface) with mode 0600 in a 0700 directory.
base::Result<std::unique_ptr<StreamListener>> ListenUAPI(std::string_view interface);

}  // namespace cwent::platform
