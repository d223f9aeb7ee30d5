/*
 * Adapts a relay session on the shared overlay socket to the agent's relay interface:
 * SessionRelays returns the factory, and each successful call wraps a newly attached session in a
 * SessionRelay.
 */
#include "session_relay.h"

namespace cwent::nodecmd {

agent::RelayProbe SessionRelay::Probe(const std::string& peer_id, base::Duration timeout) {
  auto r = session_->Probe(peer_id, timeout);
  return agent::RelayProbe{r.available, r.rtt, r.err};
}

decltype(agent::Deps::NewRelay) SessionRelays(std::shared_ptr<overlaysock::Conn> conn,
                                              overlaysock::RelayOptions options) {
  // The closure shares ownership of conn and copies options, so it can be called after the
  // caller's own references are gone.
  return [conn = std::move(conn), options](std::shared_ptr<agent::Control> control, const std::string& node_id,
                                           const std::string& token, const model::RelayInfo& info,
                                           int) -> base::Result<std::shared_ptr<agent::Relay>> {
    auto session = overlaysock::AttachRelay(conn, std::move(control), node_id, token, info, options);
    if (!session.ok()) return session.error();
    return std::shared_ptr<agent::Relay>(std::make_shared<SessionRelay>(std::move(session).value()));
  };
}

}  // namespace cwent::nodecmd
