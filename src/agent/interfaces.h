#pragma once

// The agent's collaborator interfaces. Optional capabilities of a collaborator
// are separate small interfaces found with dynamic_cast; a missing one turns
// the feature off.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"
#include "dataplane/records.h"
#include "model/model.h"
#include "relay/ticket_issuer.h"

namespace cwent::agent {

// Also the relay clients' ticket source (RelayTicket), so that the control
// value itself is handed to them and its optional capabilities stay in view.
class Control : public relay::TicketIssuer {
 public:
  virtual base::Error Heartbeat(const std::string& node_id, const std::string& token) = 0;
  virtual base::Result<std::vector<model::Peer>> Peers(const std::string& network_id, const std::string& node_id,
                                                       const std::string& token) = 0;
  virtual base::Error PublishWireGuard(const std::string& node_id, const std::string& token,
                                       const std::string& public_key, const std::string& endpoint) = 0;
  virtual base::Result<model::RelayInfo> Relay(const std::string& node_id, const std::string& token) = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual base::Result<uint64_t> Watch(const std::string& network_id, const std::string& node_id,
                                       const std::string& token, uint64_t since, base::Duration wait) = 0;
};

class ContextWatcher {
 public:
  virtual ~ContextWatcher() = default;
  virtual base::Result<uint64_t> WatchContext(const base::Context& ctx, const std::string& network_id,
                                              const std::string& node_id, const std::string& token, uint64_t since,
                                              base::Duration wait) = 0;
};

class MembershipLister {
 public:
  virtual ~MembershipLister() = default;
  virtual base::Result<std::vector<model::Membership>> Memberships(const std::string& node_id,
                                                                   const std::string& token) = 0;
};

class EndpointPublisher {
 public:
  virtual ~EndpointPublisher() = default;
  virtual base::Error PublishEndpoints(const std::string& node_id, const std::string& token,
                                       const model::PublishEndpointsRequest& req) = 0;
};

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual base::Error PutStatus(const std::string& node_id, const std::string& token,
                                const model::StatusReport& report) = 0;
};

class RouteControl {
 public:
  virtual ~RouteControl() = default;
  virtual base::Result<std::vector<model::Route>> AdvertiseRoutes(const std::string& node_id,
                                                                  const std::string& token,
                                                                  const model::AdvertiseRoutesRequest& req) = 0;
  virtual base::Result<std::vector<model::Route>> NodeRoutes(const std::string& node_id,
                                                             const std::string& token) = 0;
};

// The relay path: a relay session (userspace) or the relay client (kernel).
struct RelayProbe {
  bool reachable = false;
  base::Duration rtt;
  base::Error err;
};

class Relay {
 public:
  virtual ~Relay() = default;
  virtual void Close() = 0;
  // The endpoint text that carries WireGuard traffic to the peer via the relay.
  virtual base::Result<std::string> EnsureProxy(const std::string& peer_id) = 0;
  virtual RelayProbe Probe(const std::string& peer_id, base::Duration timeout) = 0;
};

// What the names sync hands to the name server per network.
using Member = dataplane::Member;
using Network = dataplane::Network;
using NameServer = dataplane::NameServer;

// The operating-system router's route (not the dataplane's).
struct OSRoute {
  std::string Prefix;
  std::string Iface;
  std::string Overlay;
  bool NAT = false;
  bool operator==(const OSRoute&) const = default;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual base::Error Apply(const std::vector<OSRoute>& routes) = 0;
  virtual base::Error Close() = 0;
};

}  // namespace cwent::agent
