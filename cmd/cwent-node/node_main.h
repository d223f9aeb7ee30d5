#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/logger.h"
#include "options.h"

namespace cwent::nodecmd {

// A service's log file in the state directory when no --log-file is given.
inline constexpr char kServiceLogName[] = "cwent-node.log";

// The program: sub-commands, flags, lock, log sink, console run. Gives the
// exit code. Started by the service manager, it runs as the service
// CorwentNode.
int NodeMain(const std::vector<std::string>& args);

// Builds and runs the node until ctx ends; no error after an orderly stop.
base::Error run(const base::Context& ctx, std::shared_ptr<base::Logger> log, const Options& opts);

// The first-pass retry: with wait_for_join a failed first pass is retried
// after 2 s, doubling up to 30 s. sleep returns false when ctx ended.
base::Error runAgent(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& run_agent,
                     bool wait_for_join, base::Logger& log,
                     const std::function<bool(const base::Context&, base::Duration)>& sleep = {});

// Whether node.json in dir holds a token and at least one network.
bool joined(const std::string& state_dir);
// Waits (checking every 2 s) until the device has joined; ctx's error when
// stopped first.
base::Error waitForJoin(const base::Context& ctx, const std::string& state_dir, base::Logger& log,
                        base::Duration every = base::Duration::Seconds(2));

}  // namespace cwent::nodecmd
