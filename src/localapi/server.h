#pragma once

// A small HTTP/1.1 server over the platform's local stream sockets: GET and
// HEAD sized requests, keep-alive, time limits on every phase, a header cap
// and a cap on the connections served at once that idle or slow clients
// cannot hold against a newcomer.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "localapi/handler.h"
#include "platform/stream.h"

namespace cwent::localapi {

struct ServerLimits {
  // From the first byte of a request to the end of its header.
  base::Duration ReadHeaderTimeout = base::Duration::Seconds(5);
  // From the first byte of a request to the end of its body.
  base::Duration ReadTimeout = base::Duration::Seconds(10);
  // From the first byte of a request to the end of its answer.
  base::Duration WriteTimeout = base::Duration::Seconds(10);
  // How long a kept-alive connection may wait for its next request.
  base::Duration IdleTimeout = base::Duration::Seconds(60);
  // The request line and header fields together.
  size_t MaxHeaderBytes = 16384;
  // Request bodies are read and dropped up to this size; a longer one ends
  // the connection after the answer.
  size_t MaxBodyBytes = 65536;
  // Connections served at once. When all are taken, a new client takes the
  // slot of the one that has waited on its client the longest; it waits only
  // while every connection is running the handler.
  int MaxConnections = 32;
  // Hears the first accept failure of each run of them (the server goes on).
  std::function<void(const std::string&)> ErrorLog;
};

// The listener of the local API at path (the platform's default place when
// the flag is left at its default). An empty path or "off" fails with
// "local API disabled".
// note hears what the log should say about the listener's making.
base::Result<std::unique_ptr<platform::StreamListener>> Listen(
    const std::string& path, const std::function<void(const std::string&)>& note = {});

// Serves until ctx ends, then closes the listener and every open connection
// and returns no error. A failed accept is tried again (platform::AcceptLoop);
// a listener closed by someone else ends it with kErrClosed.
base::Error Serve(const base::Context& ctx, platform::StreamListener& listener, const HttpHandler& handler,
                  const ServerLimits& limits = {});

}  // namespace cwent::localapi
