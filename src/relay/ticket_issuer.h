#pragma once

// Where a relay client gets its tickets: the node's control client. Both
// relay clients (the overlay socket's session and the kernel dataplane's
// client) take this one shape. Users link cwent_model.

#include <string>

#include "base/error.h"
#include "model/model.h"

namespace cwent::relay {

class TicketIssuer {
 public:
  virtual ~TicketIssuer() = default;
  virtual base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id,
                                                               const std::string& token) = 0;
};

// Optional capability of an issuer: drops its idle connections (the control
// clients of a process share one transport, so this reaches all of them).
class IdleCloser {
 public:
  virtual ~IdleCloser() = default;
  virtual void CloseIdleConnections() = 0;
};

// Optional capability of an issuer, for when this device's address or NAT
// mapping changed: closes every connection, idle or in use; a request in
// flight is sent again at once on a fresh one (reaches every control client
// of the process too).
class ConnectionResetter {
 public:
  virtual ~ConnectionResetter() = default;
  virtual void ResetConnections() = 0;
};

}  // namespace cwent::relay
