#pragma once

// The userspace dataplane's relay path: a relay session on the process's one
// overlay socket, handed to the agent as its Relay. It lives here rather than
// in overlaysock because the socket must not depend on the agent.

#include <memory>

#include "agent/agent.h"
#include "overlaysock/relay_session.h"

namespace cwent::nodecmd {

// The agent's relay over a session attached to the socket.
class SessionRelay : public agent::Relay {
 public:
  explicit SessionRelay(std::shared_ptr<overlaysock::Relay> session) : session_(std::move(session)) {}
  void Close() override { session_->Close(); }
  base::Result<std::string> EnsureProxy(const std::string& peer_id) override {
    return session_->EnsureProxy(peer_id);
  }
  agent::RelayProbe Probe(const std::string& peer_id, base::Duration timeout) override;

 private:
  std::shared_ptr<overlaysock::Relay> session_;
};

// Deps.NewRelay for the userspace dataplane: every call attaches a fresh
// session to conn (closing the one before). The agent's control value is the
// session's ticket issuer as it is, so its optional capabilities (dropping
// idle connections after a mapping change) stay in view. The listen port is
// the socket's own and is not used.
decltype(agent::Deps::NewRelay) SessionRelays(std::shared_ptr<overlaysock::Conn> conn,
                                              overlaysock::RelayOptions options = {});

}  // namespace cwent::nodecmd
