#pragma once

// Dialling the node's local status API with an owner check: the client
// accepts the server at the default place only when the system account runs
// it, so an unprivileged process that managed to take the name cannot feed
// the command line or the tray a made-up status.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/stream.h"

namespace cwent::platform {

// Connects to the local stream socket (named pipe) at path within timeout
// (zero: no limit). With check_owner the serving side must belong to the
// system account (on Linux: the peer credentials of the connected socket
// show uid 0); a connection that fails the check, or whose owner cannot be
// read, is closed before any byte is sent and the dial fails with the
// system's access-denied error.
base::Result<std::unique_ptr<Stream>> DialLocalAPI(const std::string& path, bool check_owner,
                                                   base::Duration timeout);

}  // namespace cwent::platform
