#pragma once

// The enrolment flows of the command line: register the device when needed,
// join a network (waiting for an administrator's approval), leave one. They
// are written against small interfaces so that any control client, or a
// fake in tests, can run them; the state is changed in memory only and the
// commands decide when it is saved.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "model/model.h"
#include "node/client.h"
#include "node/enroll.h"
#include "node/state.h"

namespace cwent::joinflow {

// Every join key the panel hands out starts with this; such a join token is
// also the enrolment token.
inline constexpr std::string_view kJoinKeyPrefix = "cwj_";

inline constexpr base::Duration kApprovalPollInterval = base::Duration::Seconds(5);
inline constexpr base::Duration kDefaultApprovalWait = base::Duration::Minutes(15);
// The device name when the host name cannot be read.
inline constexpr std::string_view kDefaultDeviceName = "cwent-node";

// The approval wait ran out with the join still pending. Compared by
// identity.
extern const base::Error kErrStillWaiting;  // "still waiting for approval"

// Whether token is a join key (and so also the enrolment token).
bool IsJoinKey(std::string_view token);

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<model::JoinNetworkResponse> Join(const std::string& network_id, const std::string& node_id,
                                                        const std::string& join_token,
                                                        const std::string& node_token) = 0;
  virtual base::Result<node::Registration> Register(const std::string& name, const std::string& identity_public_key,
                                                    const std::string& enroll_token) = 0;
};

// Offered by a client that can prove the device's identity at registration
// (found with dynamic_cast).
class ProvenRegistrar {
 public:
  virtual ~ProvenRegistrar() = default;
  virtual base::Result<node::Registration> RegisterProven(const std::string& name,
                                                          const std::string& identity_public_key,
                                                          const std::string& identity_private_key,
                                                          const std::string& enroll_token) = 0;
};

class LeaveClient {
 public:
  virtual ~LeaveClient() = default;
  virtual base::Error Leave(const std::string& network_id, const std::string& node_id,
                            const std::string& node_token) = 0;
};

// The control client as the flows see it: all three interfaces over
// node::Client.
class ControlClient : public Client, public ProvenRegistrar, public LeaveClient {
 public:
  explicit ControlClient(node::Client c) : c_(std::move(c)) {}
  base::Result<model::JoinNetworkResponse> Join(const std::string& network_id, const std::string& node_id,
                                                const std::string& join_token, const std::string& node_token) override;
  base::Result<node::Registration> Register(const std::string& name, const std::string& identity_public_key,
                                            const std::string& enroll_token) override;
  base::Result<node::Registration> RegisterProven(const std::string& name, const std::string& identity_public_key,
                                                  const std::string& identity_private_key,
                                                  const std::string& enroll_token) override;
  base::Error Leave(const std::string& network_id, const std::string& node_id, const std::string& node_token) override;

 private:
  node::Client c_;
};

// One join request.
using Attempt = std::function<base::Result<model::JoinNetworkResponse>()>;
// Runs attempts until the join is decided (the command passes one built on
// Wait).
using WaitFunc = std::function<base::Result<model::JoinNetworkResponse>(const Attempt&)>;

// Registers the device when state has no node ID or token, then joins
// through wait. A 401 at any attempt registers once more and runs a full new
// wait; its result stands. state's node_id and node_auth_token change in
// place; nothing is saved.
base::Result<model::JoinNetworkResponse> RegisterAndJoin(Client& client, node::LocalState& state,
                                                         const std::string& network_id, const std::string& enroll_token,
                                                         const std::string& join_token, const WaitFunc& wait);

// Polls attempt while the answer is "pending": on_pending(first) and a sleep
// of interval between attempts, until max_wait is reached (then
// kErrStillWaiting). An attempt's error ends it at once; a final answer
// without an address is an error.
base::Result<model::JoinNetworkResponse> Wait(const Attempt& attempt, base::Duration max_wait, base::Duration interval,
                                              const std::function<void(base::Duration)>& sleep,
                                              const std::function<void(bool first)>& on_pending);

// RegisterProven when the client offers it, else Register.
base::Result<node::Registration> registerDevice(Client& client, const node::LocalState& state,
                                                const std::string& enroll_token);

// Leaves network_id at the control and removes it from state.networks; a
// control that no longer holds the membership counts as success.
base::Error Leave(LeaveClient& client, node::LocalState& state, const std::string& network_id);

}  // namespace cwent::joinflow
