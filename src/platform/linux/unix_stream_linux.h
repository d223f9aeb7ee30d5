#pragma once

// The unix stream connection of unix_socket_linux.cpp, for other Linux code
// that makes its own connected socket (the local API client's owner check).

#include <memory>

#include "base/error.h"
#include "platform/stream.h"

namespace cwent::platform {

// Wraps a connected unix stream socket; the stream owns fd from here on, also
// when this fails.
base::Result<std::unique_ptr<Stream>> WrapUnixStream(int fd);

}  // namespace cwent::platform
