/*
 * Connects the sub-commands to the real control client, clock, sleep, state directory and host
 * name. The commands reach these through deps(), which hands out one shared, changeable Deps for
 * the process, filled by realDeps on first use. A call to newControl makes a fresh RealControl for
 * one control address, and its requests then run either through the enrolment flow or straight
 * through the node client.
 */
#include "deps.h"

#include <thread>

#include "node/client.h"
#include "node/enroll.h"
#include "node/state.h"
#include "platform/hostname.h"

namespace cwent::cli {
namespace {

// Join, both registrations and Leave go through flow_; the other requests use c_ directly.
class RealControl : public ControlAPI {
 public:
  explicit RealControl(const std::string& url) : c_(node::NewClient(url)), flow_(c_) {}

  base::Result<model::JoinNetworkResponse> Join(const std::string& network_id, const std::string& node_id,
                                                const std::string& join_token,
                                                const std::string& node_token) override {
    return flow_.Join(network_id, node_id, join_token, node_token);
  }
  base::Result<node::Registration> Register(const std::string& name, const std::string& identity_public_key,
                                            const std::string& enroll_token) override {
    return flow_.Register(name, identity_public_key, enroll_token);
  }
  base::Result<node::Registration> RegisterProven(const std::string& name, const std::string& identity_public_key,
                                                  const std::string& identity_private_key,
                                                  const std::string& enroll_token) override {
    return flow_.RegisterProven(name, identity_public_key, identity_private_key, enroll_token);
  }
  base::Error Leave(const std::string& network_id, const std::string& node_id,
                    const std::string& node_token) override {
    return flow_.Leave(network_id, node_id, node_token);
  }
  base::Result<std::vector<model::Route>> NodeRoutes(const std::string& node_id, const std::string& token) override {
    return c_.NodeRoutes(node_id, token);
  }
  base::Error Heartbeat(const std::string& node_id, const std::string& token) override {
    return c_.Heartbeat(node_id, token);
  }
  base::Result<model::Node> Node(const std::string& node_id, const std::string& token) override {
    // Qualified, because inside this class the bare name Node means this method.
    return node::Node(c_, node_id, token);
  }
  base::Result<std::vector<model::Membership>> Memberships(const std::string& node_id,
                                                           const std::string& token) override {
    return c_.Memberships(node_id, token);
  }
  base::Result<std::vector<model::Peer>> Peers(const std::string& network_id, const std::string& node_id,
                                               const std::string& token) override {
    return c_.Peers(network_id, node_id, token);
  }

 private:
  // Must stay declared before flow_: members are initialised in declaration order, and flow_ is
  // constructed from this one.
  node::Client c_;
  joinflow::ControlClient flow_;
};

// A failed lookup and an empty name both give the default, so the result can serve as the default
// for join's --name.
std::string hostnameOrDefault() {
  auto h = platform::Hostname();
  if (!h.ok() || h->empty()) return std::string(joinflow::kDefaultDeviceName);
  return *h;
}

}  // namespace

Deps realDeps() {
  Deps d;
  d.newControl = [](const std::string& url) -> std::unique_ptr<ControlAPI> {
    return std::make_unique<RealControl>(url);
  };
  d.now = [] { return base::Now(); };
  // Blocks the calling thread for the whole duration.
  d.sleep = [](base::Duration dur) { std::this_thread::sleep_for(std::chrono::nanoseconds(dur.nanoseconds())); };
  d.defaultStateDir = [] { return node::DefaultStateDir(); };
  d.hostname = hostnameOrDefault;
  return d;
}

// Returns a reference, so a replaced member stays in effect for later callers in the process.
Deps& deps() {
  static Deps d = realDeps();
  return d;
}

}  // namespace cwent::cli
