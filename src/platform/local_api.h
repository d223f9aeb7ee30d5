#pragma once

// The listener of the node's local status API: a socket that local users
// may open to read the node's status, in a directory only the system can
// change (a unix socket on Linux, a named pipe with its security descriptor
// on Windows).

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/stream.h"

namespace cwent::platform {

// Where the node serves its local API by default ("/run/corwent/node.sock").
std::string DefaultLocalAPIPath();

// Listens at path. On Linux the socket gets mode 0666 (the API is read-only)
// and its directory, created 0755 when missing, must be a real directory
// that only its owner can change, owned by root (or by this process's user
// when not elevated). On Windows only a \\.\pipe\ name is served; note
// hears what the log should say about the pipe's making (a privilege this
// process lacks).
base::Result<std::unique_ptr<StreamListener>> ListenLocalAPI(
    const std::string& path, const std::function<void(const std::string&)>& note = {});

}  // namespace cwent::platform
