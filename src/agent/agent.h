#pragma once

// The reconcile agent: keeps the device's dataplane in step with the control.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/logger.h"
#include "base/time.h"
#include "dataplane/dataplane.h"
#include "model/model.h"
#include "netcheck/report.h"
#include "node/state.h"
#include "pathengine/metrics.h"

namespace cwent::agent {

struct Config {
  std::string StateDir;
  std::string Interface;
  int ListenPort = 0;
  std::string AdvertiseEndpoint;
  std::string PathMode;
  base::Duration ProbeEvery;
  std::string Version;
  bool Router = false;
  std::vector<std::string> AdvertiseRoutes;
  bool AdvertiseNAT = false;
  std::string AcceptRoutes;
};

// The injected collaborators; New fills the empty ones with their defaults.
struct Deps {
  std::function<base::Result<node::LocalState>(const std::string& state_dir)> LoadNode;
  std::function<std::shared_ptr<Control>(const std::string& control_url)> NewControl;
  std::function<base::Result<std::shared_ptr<Relay>>(std::shared_ptr<Control> control, const std::string& node_id,
                                                     const std::string& token, const model::RelayInfo& info,
                                                     int listen_port)>
      NewRelay;
  std::shared_ptr<dataplane::Dataplane> Dataplane;
  // The probes and the sleep take the loop's cancellation: a stop ends them.
  std::function<pathengine::Metrics(const base::Context& ctx, const std::string& address, int count,
                                    base::Duration timeout)>
      Probe;
  std::function<pathengine::Metrics(const base::Context& ctx, const std::string& address, int count,
                                    base::Duration spacing, base::Duration timeout)>
      ProbeBurst;
  std::function<base::Time()> Now;        // the wall clock: times written, sent or shown
  std::function<base::Monotonic()> Mono;  // the monotonic clock: every interval
  std::function<base::BootTime()> Boot;   // the boot clock: ages counted through a sleep
  std::function<void(const base::Context& ctx, base::Duration)> Sleep;
  std::function<std::string(const std::string& public_key)> Fingerprint;
  std::function<void(const std::string& text)> Stderr;
  // Empty: no net check runs (the kernel dataplane).
  std::function<base::Result<netcheck::Report>(const netcheck::Options&)> Netcheck;
  std::function<base::Result<std::vector<base::IPv4Prefix>>()> LocalPrefixes;
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> LookupIP;
  std::shared_ptr<agent::Router> Router;
  std::shared_ptr<NameServer> Names;
};

// The agent's pass health.
struct Health {
  uint64_t Count = 0;
  base::Time LastAt;
  base::Time LastOKAt;
  std::string LastError;
};

}  // namespace cwent::agent

namespace cwent::agent {

class Agent {
 public:
  // An empty logger (nullptr) discards the agent's lines.
  static base::Result<std::unique_ptr<Agent>> New(std::shared_ptr<base::Logger> logger, Config cfg, Deps deps);
  virtual ~Agent() = default;

  // The loop: returns the first pass's error, or the cancellation's error
  // when stopped. The watch and liveness threads start after a first pass
  // succeeded and end before Run returns.
  virtual base::Error Run(const base::Context& ctx, base::Duration interval) = 0;
  // One pass; only the loop's thread calls it.
  virtual base::Error Reconcile() = 0;
  // Offers one wake signal without blocking; with force, the next pass runs
  // the net check.
  virtual void Wake(bool force) = 0;
  virtual agent::Health Health() const = 0;
  // Closes the relay when one was made.
  virtual void Close() = 0;
};

}  // namespace cwent::agent
