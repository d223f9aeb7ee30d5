#pragma once

// The accept loop of a server that runs until its listener is closed.

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "platform/stream.h"

namespace cwent::platform {

// Takes the clients of a listener one by one. An accept that fails for any
// other reason than the listener's close (no handles left, a broken pipe
// instance) is tried again after a pause that grows from 5 ms to 1 s, so a
// client cannot end the server and a lasting failure does not spin; a run of
// such failures is logged once, with its first error.
class AcceptLoop {
 public:
  // log hears the first error of each run of failures.
  AcceptLoop(StreamListener& listener, base::Context ctx, std::function<void(const base::Error&)> log);

  // The next client; kErrClosed once the listener is closed, or ctx's error
  // when it ended during a pause.
  base::Result<std::unique_ptr<Stream>> Next();

  static constexpr base::Duration kFirstPause = base::Duration::Milliseconds(5);
  static constexpr base::Duration kMaxPause = base::Duration::Seconds(1);

 private:
  StreamListener& listener_;
  base::Context ctx_;
  std::function<void(const base::Error&)> log_;
};

}  // namespace cwent::platform
