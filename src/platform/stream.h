#pragma once

// Local byte-stream connections and their listeners: the seam under the
// WireGuard text-configuration socket and the local status API (unix domain
// sockets on Linux, named pipes on Windows).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace cwent::platform {

// What Read returns at the end of the stream, and Accept after Close.
extern const base::Error kErrEOF;       // "EOF"
extern const base::Error kErrClosed;    // "use of closed network connection"
extern const base::Error kErrTimeout;   // "i/o timeout"

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte (up to buf.size()); kErrEOF at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // A zero duration clears the limit. Reads/writes past it fail with kErrTimeout.
  virtual void SetReadDeadline(base::Duration from_now) = 0;
  virtual void SetWriteDeadline(base::Duration from_now) = 0;
  // Wakes blocked calls on other threads; they fail with kErrClosed.
  virtual base::Error Close() = 0;
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Blocks until a client connects; kErrClosed after Close.
  virtual base::Result<std::unique_ptr<Stream>> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual std::string Address() const = 0;
};

}  // namespace cwent::platform
