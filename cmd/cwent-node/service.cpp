/*
 * Runs a node function on a thread of its own and turns its course into service states, log lines
 * and an exit code. Control puts requests in a queue guarded by the events mutex and wakes
 * Execute, which waits in one loop for a request or the node's result. One handler serves one
 * Execute, since the result and the two flags are not reset.
 */
#include "service.h"

#include <thread>

namespace cwent::nodecmd {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;

serviceHandler::serviceHandler(std::shared_ptr<base::Logger> logger, RunFunc run, base::Duration stop_wait)
    : logger_(std::move(logger)), run_(std::move(run)), stop_wait_(stop_wait) {}

serviceHandler::~serviceHandler() = default;

// kOther must not reach the queue: Execute takes whatever is not kInterrogate as a stop.
void serviceHandler::Control(ServiceControl request) {
  if (request == ServiceControl::kOther) return;
  {
    std::lock_guard lk(events_->mu);
    events_->requests.push_back(request);
  }
  events_->cv.notify_all();
}

uint32_t serviceHandler::Execute(const std::function<void(const ServiceStatus&)>& report) {
  report(ServiceStatus{ServiceState::kStartPending, false, 0, 0});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets copies and nothing of the handler itself, so it can go on after a detach.
  std::thread node([events = events_, run = run_, ctx = ctx] {
    base::Error err = run(ctx);
    {
      std::lock_guard lk(events->mu);
      events->result = std::move(err);
    }
    events->cv.notify_all();
  });
  ServiceStatus current{ServiceState::kRunning, true, 0, 0};
  report(current);
  logger_->Print("service: running");

  std::unique_lock lk(events_->mu);
  for (;;) {
    events_->cv.wait(lk, [&] { return events_->result.has_value() || !events_->requests.empty(); });
    // The result comes first: a node that has already ended with an error gives code 1 even when a
    // stop is queued.
    if (events_->result) {
      base::Error err = *events_->result;
      lk.unlock();
      node.join();
      cancel();
      if (!err) return 0;
      logger_->Printf("service: node stopped: %v", err);
      failed_ = true;
      return 1;
    }
    ServiceControl request = events_->requests.front();
    events_->requests.pop_front();
    if (request == ServiceControl::kInterrogate) {
      // Control takes the same mutex, so a report that calls it would deadlock under the lock.
      lk.unlock();
      report(current);
      lk.lock();
      continue;
    }
    // Stop or shutdown.
    lk.unlock();
    logger_->Print("service: stop requested");
    current = ServiceStatus{ServiceState::kStopPending, false, kStopWaitHintMs, 0};
    report(current);
    cancel();
    lk.lock();
    bool ended = events_->cv.wait_for(lk, std::chrono::nanoseconds(stop_wait_.nanoseconds()),
                                      [&] { return events_->result.has_value(); });
    std::optional<base::Error> result = events_->result;
    lk.unlock();
    if (!ended) {
      logger_->Printf("service: node did not stop within %s", stop_wait_);
      node.detach();
      abandoned_ = true;
      return 0;
    }
    node.join();
    // An error after a requested stop is logged, but the code stays 0 and failed_ stays false.
    if (*result) logger_->Printf("service: node stopped: %v", *result);
    return 0;
  }
}

base::Error runWindowsService(std::shared_ptr<base::Logger> logger, RunFunc run, bool* node_left_running) {
  serviceHandler handler(std::move(logger), std::move(run));
  base::Error err = platform::RunService(kServiceName, handler);
  // Set before the error returns, so the caller learns it on each path.
  if (node_left_running != nullptr) *node_left_running = handler.abandoned();
  if (err) return err;
  if (handler.failed()) return base::Error::New("node stopped with an error");
  return {};
}

}  // namespace cwent::nodecmd
