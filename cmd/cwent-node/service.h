#pragma once

// The node as a service of the system's service manager: start pending, the
// node on a thread of its own, running (stop and shutdown accepted), and on a
// stop request stop pending while the node gets a bounded time to end.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "platform/service.h"

namespace cwent::nodecmd {

inline constexpr char kServiceName[] = "CorwentNode";
// The stop pending report's hint, a little longer than the node's stop time.
inline constexpr uint32_t kStopWaitHintMs = 25000;

using RunFunc = std::function<base::Error(const base::Context&)>;

class serviceHandler : public platform::ServiceProgram {
 public:
  serviceHandler(std::shared_ptr<base::Logger> logger, RunFunc run,
                 base::Duration stop_wait = base::Duration::Seconds(20));
  ~serviceHandler() override;

  uint32_t Execute(const std::function<void(const platform::ServiceStatus&)>& report) override;
  void Control(platform::ServiceControl request) override;

  // The node ended by itself with an error.
  bool failed() const { return failed_; }
  // A stop request timed out and the node's thread still runs: the process
  // must end without running its exit handlers under it.
  bool abandoned() const { return abandoned_; }

 private:
  // What the handler waits for: requests and the node's one result. Shared
  // with the node's thread, which may outlive the handler after a timed-out
  // stop.
  struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<platform::ServiceControl> requests;
    std::optional<base::Error> result;
  };

  std::shared_ptr<base::Logger> logger_;
  RunFunc run_;
  base::Duration stop_wait_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  bool failed_ = false;
  bool abandoned_ = false;
};

// Runs the node as the service kServiceName through the platform's
// dispatcher. The dispatcher's error, or "node stopped with an error" after a
// node that ended by itself with one. node_left_running, when given, says
// whether a timed-out stop left the node's thread running.
base::Error runWindowsService(std::shared_ptr<base::Logger> logger, RunFunc run, bool* node_left_running = nullptr);

}  // namespace cwent::nodecmd
