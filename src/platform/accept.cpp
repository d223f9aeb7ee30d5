/*
 * Retries failed accepts within one Next call, so the pause and the logged flag start afresh for
 * each client.
 */
#include "platform/accept.h"

#include <algorithm>

namespace cwent::platform {

AcceptLoop::AcceptLoop(StreamListener& listener, base::Context ctx, std::function<void(const base::Error&)> log)
    : listener_(listener), ctx_(std::move(ctx)), log_(std::move(log)) {}

base::Result<std::unique_ptr<Stream>> AcceptLoop::Next() {
  base::Duration pause = kFirstPause;
  for (bool logged = false;; logged = true) {
    auto c = listener_.Accept();
    if (c.ok() || c.error().Is(kErrClosed)) return c;
    // Reached only after a failed accept; an ended ctx does not turn away a client already
    // accepted.
    if (ctx_.Done()) return kErrClosed;
    if (!logged && log_) log_(c.error());
    if (base::Error err = base::Sleep(ctx_, pause)) return err;
    // Runs 5, 10, 20 up to 640 ms; 1280 is then cut to 1 s.
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace cwent::platform
