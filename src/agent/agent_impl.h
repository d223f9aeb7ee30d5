#pragma once

// The agent's implementation, shared by its source files and its tests.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/logger.h"

namespace cwent::agent {

// The loop's fixed delays; tests shrink them.
struct LoopTiming {
  base::Duration follow_up_first = base::Duration::Seconds(1);
  base::Duration wake_spacing = base::Duration::Milliseconds(500);
  base::Duration watch_wait = base::Duration::Seconds(25);
  base::Duration watch_retry = base::Duration::Seconds(5);
  base::Duration watch_backoff_max = base::Duration::Seconds(30);
  base::Duration supervisor_every = base::Duration::Seconds(5);
  base::Duration liveness_every = base::Duration::Seconds(1);
  base::Duration liveness_timeout = base::Duration::Milliseconds(700);
};

// A peer whose direct path the liveness thread watches.
struct liveTarget {
  std::string peerID;
  std::string name;
  std::string pub;
  std::string endpoint;
};

class AgentImpl : public Agent {
 public:
  AgentImpl(std::shared_ptr<base::Logger> log, Config cfg, Deps deps, LoopTiming timing);
  ~AgentImpl() override;

  base::Error Run(const base::Context& ctx, base::Duration interval) override;
  base::Error Reconcile() override;
  void Wake(bool force) override;
  agent::Health Health() const override;
  void Close() override;

  // Exposed for tests and for the later path code.
  void setLive(std::vector<liveTarget> targets);
  std::vector<liveTarget> liveTargets() const;
  bool soon() const { return soon_; }
  void setSoon() { soon_ = true; }
  bool takeForceNetcheck() { return forceNetcheck_.exchange(false); }
  const Deps& deps() const { return deps_; }
  base::Logger& log() { return *log_; }

  // The relay path and the pass for a device in no network.
  base::Error ensureRelay(const std::shared_ptr<Control>& control, const node::LocalState& st);
  base::Result<std::vector<dataplane::PeerConfig>> relayPeers(const std::vector<model::Peer>& peers);

 private:
  friend base::Result<std::unique_ptr<Agent>> newAgent(std::shared_ptr<base::Logger>, Config, Deps, LoopTiming);

  struct Chosen {
    std::string network_id;
    std::string address;
  };
  base::Result<Chosen> singleNetwork(const node::LocalState& st);
  base::Error reconcileSingle(const node::LocalState& st);
  base::Error reconcileMulti(const node::LocalState& st);
  base::Error reconcileNone();
  std::vector<model::Peer> validPeers(const std::string& network_id, const std::vector<model::Peer>& peers,
                                      const node::LocalState& st);
  void peerRoutes(const std::string& network_id, const std::vector<model::Peer>& peers,
                  std::map<std::string, std::vector<dataplane::Route>>& out);
  base::Result<std::vector<dataplane::PeerConfig>> autoPeers(const std::shared_ptr<Control>& control,
                                                             const std::vector<model::Peer>& peers,
                                                             const node::LocalState& st);
  void recordReconcile(const base::Error& err);
  void closeRouter();

  // Wake signals: one slot; wait returns what ended the wait.
  enum class Woke { kWake, kTimer, kCancel };
  Woke waitEvent(const base::Context& ctx, base::Monotonic until);
  bool takeWake();

  void watchLoop(const base::Context& ctx);
  void watchNetwork(const base::Context& ctx, const std::string& network_id, const std::function<void()>& stop_all);
  void livenessLoop(const base::Context& ctx, dataplane::LivenessProber* prober);

  std::shared_ptr<base::Logger> log_;
  Config cfg_;
  Deps deps_;
  LoopTiming timing_;

  std::shared_ptr<Relay> relay_;
  bool configured_ = false;
  bool idle_ = false;
  bool soon_ = false;
  std::atomic<bool> forceNetcheck_{false};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  mutable std::mutex live_mu_;
  std::vector<liveTarget> live_;

  mutable std::mutex health_mu_;
  agent::Health health_;

  // Shared by the watch threads: the multi-network state's log-once set.
  base::LogOnceSet multi_logged_;
  bool multi_active_ = false;
  // The peer checks' log-once set (loop thread only, but kept thread-safe).
  base::LogOnceSet check_logged_;
  bool router_closed_ = false;
};

// Builds the agent with the given loop timing (New uses the defaults).
base::Result<std::unique_ptr<Agent>> newAgent(std::shared_ptr<base::Logger> log, Config cfg, Deps deps,
                                              LoopTiming timing);

// The control client default: a node::Client for the URL, as every
// interface the agent asks for.
std::shared_ptr<Control> NewClientControl(const std::string& url);

// The error text of a relay that cannot be made yet, and of the auto mode.
extern const base::Error kErrRelayClientNotBuilt;
extern const base::Error kErrAutoNotBuilt;

}  // namespace cwent::agent
