#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/logger.h"
#include "dns/server.h"
#include "engine/engine.h"
#include "netcheck/netcheck.h"
#include "options.h"
#include "overlaysock/overlaysock.h"

namespace cwent::nodecmd {

// A service's log file in the state directory when no --log-file is given.
inline constexpr char kServiceLogName[] = "cwent-node.log";

// The program: sub-commands, flags, lock, log sink, console run. Gives the
// exit code. Started by the service manager, it runs as the service
// CorwentNode.
int NodeMain(const std::vector<std::string>& args);

// What run builds and how it lets go of it. The defaults are the real
// constructors and closes; a test derives from it to watch what is built on
// what and the order of the releases.
class Makers {
 public:
  virtual ~Makers() = default;
  virtual std::shared_ptr<overlaysock::Conn> NewConn(overlaysock::Logf logf);
  virtual std::shared_ptr<engine::Engine> NewEngine(engine::Options options);
  virtual std::shared_ptr<dns::Server> NewServer(std::shared_ptr<dns::Resolver> r, std::shared_ptr<dns::OSConfig> os,
                                                 std::shared_ptr<base::Logger> log);
  // The agent's relay factory: sessions attached to conn.
  virtual decltype(agent::Deps::NewRelay) NewRelays(std::shared_ptr<overlaysock::Conn> conn);
  virtual base::Result<netcheck::Report> Netcheck(netcheck::Binder& binder, const netcheck::Options& o);
  virtual base::Result<std::shared_ptr<agent::Agent>> NewAgent(std::shared_ptr<base::Logger> log, agent::Config cfg,
                                                               agent::Deps deps);
  virtual void CloseNames(dns::Server& names);
  virtual void CloseEngine(engine::Engine& eng);
};

// Builds and runs the node until ctx ends; no error after an orderly stop.
base::Error run(const base::Context& ctx, std::shared_ptr<base::Logger> log, const Options& opts);
base::Error run(const base::Context& ctx, std::shared_ptr<base::Logger> log, const Options& opts, Makers& make);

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
