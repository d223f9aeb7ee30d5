/*
 * Turns a network ID and a pair of tokens into a membership at the control, and undoes it again,
 * keeping a caller-owned LocalState in step. RegisterAndJoin fills in the node ID and token where
 * they are missing, then gives a join closure to the caller's wait function, which can use Wait to
 * poll until the answer is final. Leave is a separate path: it relies on the ID and token that
 * registration stored, and drops the network only when the control's answer allows it.
 */
#include "joinflow/joinflow.h"

#include <utility>

#include "base/format.h"

namespace cwent::joinflow {

const base::Error kErrStillWaiting = base::Error::New("still waiting for approval");

namespace {

constexpr std::string_view kPending = "pending";

// An error without a StatusError in it, such as a failed connection, gives null here and so never
// leads to a new registration.
bool IsUnauthorized(const base::Error& err) {
  const node::StatusError* se = err.As<node::StatusError>();
  return se != nullptr && se->Code == 401;
}

bool IsNotFound(const base::Error& err) {
  const node::StatusError* se = err.As<node::StatusError>();
  return se != nullptr && se->Code == 404;
}

// Both fields are written only after success, so a failed registration leaves the old ID and token
// as they were.
base::Error RegisterInto(Client& client, node::LocalState& state, const std::string& enroll_token) {
  base::Result<node::Registration> reg = registerDevice(client, state, enroll_token);
  if (!reg.ok()) return reg.error();
  state.NodeID = std::move(reg->node.id);
  state.NodeAuthToken = std::move(reg->node_token);
  return base::Error();
}

}  // namespace

// substr stops at the token's end, so a short token such as "cwj" just compares unequal.
bool IsJoinKey(std::string_view token) { return token.substr(0, kJoinKeyPrefix.size()) == kJoinKeyPrefix; }

base::Result<model::JoinNetworkResponse> ControlClient::Join(const std::string& network_id, const std::string& node_id,
                                                             const std::string& join_token,
                                                             const std::string& node_token) {
  return node::Join(c_, network_id, node_id, join_token, node_token);
}

base::Result<node::Registration> ControlClient::Register(const std::string& name,
                                                         const std::string& identity_public_key,
                                                         const std::string& enroll_token) {
  return node::Register(c_, name, identity_public_key, enroll_token);
}

base::Result<node::Registration> ControlClient::RegisterProven(const std::string& name,
                                                               const std::string& identity_public_key,
                                                               const std::string& identity_private_key,
                                                               const std::string& enroll_token) {
  return node::RegisterProven(c_, name, identity_public_key, identity_private_key, enroll_token);
}

base::Error ControlClient::Leave(const std::string& network_id, const std::string& node_id,
                                 const std::string& node_token) {
  return node::Leave(c_, network_id, node_id, node_token);
}

base::Result<node::Registration> registerDevice(Client& client, const node::LocalState& state,
                                                const std::string& enroll_token) {
  // Client and ProvenRegistrar are unrelated bases, so the cast looks at the object's real type
  // and gives null when it lacks the second one.
  if (auto* proven = dynamic_cast<ProvenRegistrar*>(&client)) {
    return proven->RegisterProven(state.Name, state.IdentityPublicKey, state.IdentityPrivateKey, enroll_token);
  }
  return client.Register(state.Name, state.IdentityPublicKey, enroll_token);
}

base::Result<model::JoinNetworkResponse> RegisterAndJoin(Client& client, node::LocalState& state,
                                                         const std::string& network_id, const std::string& enroll_token,
                                                         const std::string& join_token, const WaitFunc& wait) {
  // The network ID goes into the join path: refuse a bad one before a
  // registration is spent on it.
  if (base::Error err = node::ValidateNetworkID(network_id)) return err;
  if (!state.Registered()) {
    if (base::Error err = RegisterInto(client, state, enroll_token)) return err;
  }
  // Captures state by reference: after a second registration the same closure sends the new ID and
  // token.
  auto attempt = [&] { return client.Join(network_id, state.NodeID, join_token, state.NodeAuthToken); };
  base::Result<model::JoinNetworkResponse> result = wait(attempt);
  if (result.ok() || !IsUnauthorized(result.error())) return result;
  // The stored registration is no longer valid: register the same identity
  // again and start the wait afresh. A second 401 stands.
  if (base::Error err = RegisterInto(client, state, enroll_token)) return err;
  return wait(attempt);
}

base::Result<model::JoinNetworkResponse> Wait(const Attempt& attempt, base::Duration max_wait, base::Duration interval,
                                              const std::function<void(base::Duration)>& sleep,
                                              const std::function<void(bool first)>& on_pending) {
  // Adds up the requested sleeps, not the time attempts take, so slow answers stretch the real
  // wait past max_wait.
  base::Duration waited;
  bool first = true;
  for (;;) {
    base::Result<model::JoinNetworkResponse> answer = attempt();
    if (!answer.ok()) return answer;
    // Matched exactly: an empty status or "PENDING" counts as final.
    if (answer->status != kPending) {
      if (answer->address.empty()) return base::Error::New("the control returned no address");
      return answer;
    }
    // Tested after the attempt and before the sleep. With max_wait 7s and interval 5s, waited is
    // 0, 5, then 10, so three attempts run; a zero max_wait still gets one.
    if (waited >= max_wait) return kErrStillWaiting;
    if (on_pending) on_pending(first);
    first = false;
    sleep(interval);
    waited += interval;
  }
}

base::Error Leave(LeaveClient& client, node::LocalState& state, const std::string& network_id) {
  if (!state.Networks.contains(network_id)) return base::Errorf("this device is not in network %s", network_id);
  if (state.NodeAuthToken.empty()) return base::Error::New("node authentication token missing; run cwent reauth");
  base::Error err = client.Leave(network_id, state.NodeID, state.NodeAuthToken);
  // A 404 has two meanings, told apart by its body: "not a member" means the membership is already
  // gone, anything else is reported and the network stays in the state.
  if (err && IsNotFound(err)) {
    if (err.As<node::StatusError>()->Body.find("not a member") == std::string::npos) {
      return base::Errorf(
          "this control can't remove devices itself (an older control, or the file store): ask the admin to remove "
          "this device in the panel; %w",
          err);
    }
    err = base::Error();
  }
  if (err) return err;
  state.Networks.erase(network_id);
  return base::Error();
}

}  // namespace cwent::joinflow
