/*
 * Adapts one HTTP-style node client to the set of control interfaces that the agent works with, so
 * the agent depends on abstract types and tests can put a fake in their place. A call enters
 * through one of the interfaces, passes its arguments on unchanged, and hands back the client's
 * result or error as it came; nothing is retried, cached or translated on the way. The factory at
 * the end returns the adapter as a plain Control. Because the class sits in an unnamed namespace,
 * other code reaches the further interfaces by a runtime cast from that pointer.
 */
#include "agent/agent_impl.h"
#include "node/client.h"

namespace cwent::agent {
namespace {

// node::Client as every control interface the agent asks for.
class clientControl : public Control,
                      public Watcher,
                      public ContextWatcher,
                      public MembershipLister,
                      public EndpointPublisher,
                      public StatusReporter,
                      public RouteControl,
                      public relay::IdleCloser,
                      public relay::ConnectionResetter {
 public:
  // Takes the client by value and moves it in, so the adapter has its own client object and
  // depends on nothing the caller must keep alive.
  explicit clientControl(node::Client c) : c_(std::move(c)) {}

  base::Error Heartbeat(const std::string& node_id, const std::string& token) override {
    return c_.Heartbeat(node_id, token);
  }
  base::Result<std::vector<model::Peer>> Peers(const std::string& network_id, const std::string& node_id,
                                               const std::string& token) override {
    return c_.Peers(network_id, node_id, token);
  }
  base::Error PublishWireGuard(const std::string& node_id, const std::string& token, const std::string& public_key,
                               const std::string& endpoint) override {
    return c_.PublishWireGuard(node_id, token, public_key, endpoint);
  }
  base::Result<model::RelayInfo> Relay(const std::string& node_id, const std::string& token) override {
    return c_.Relay(node_id, token);
  }
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id,
                                                       const std::string& token) override {
    return c_.RelayTicket(node_id, token);
  }
  // Takes no context, so a caller that must be able to give up a wait early needs WatchContext,
  // which differs in just that argument.
  base::Result<uint64_t> Watch(const std::string& network_id, const std::string& node_id, const std::string& token,
                               uint64_t since, base::Duration wait) override {
    return c_.Watch(network_id, node_id, token, since, wait);
  }
  base::Result<uint64_t> WatchContext(const base::Context& ctx, const std::string& network_id,
                                      const std::string& node_id, const std::string& token, uint64_t since,
                                      base::Duration wait) override {
    return c_.WatchContext(ctx, network_id, node_id, token, since, wait);
  }
  base::Result<std::vector<model::Membership>> Memberships(const std::string& node_id,
                                                           const std::string& token) override {
    return c_.Memberships(node_id, token);
  }
  base::Error PublishEndpoints(const std::string& node_id, const std::string& token,
                               const model::PublishEndpointsRequest& req) override {
    return c_.PublishEndpoints(node_id, token, req);
  }
  base::Error PutStatus(const std::string& node_id, const std::string& token,
                        const model::StatusReport& report) override {
    return c_.PutStatus(node_id, token, report);
  }
  base::Result<std::vector<model::Route>> AdvertiseRoutes(const std::string& node_id, const std::string& token,
                                                          const model::AdvertiseRoutesRequest& req) override {
    return c_.AdvertiseRoutes(node_id, token, req);
  }
  base::Result<std::vector<model::Route>> NodeRoutes(const std::string& node_id, const std::string& token) override {
    return c_.NodeRoutes(node_id, token);
  }
  // Every control client shares one transport: this closes the idle
  // connections of all of them.
  void CloseIdleConnections() override { c_.CloseIdleConnections(); }
  void ResetConnections() override { c_.ResetConnections(); }

 private:
  // Held by value: it is destroyed with the adapter, when the last shared pointer to it goes.
  node::Client c_;
};

}  // namespace

// Each call builds a separate adapter around a client made for the given URL. An implementation
// added to the class needs its interface in the base list too, or the cast from Control will not
// find it.
std::shared_ptr<Control> NewClientControl(const std::string& url) {
  return std::make_shared<clientControl>(node::NewClient(url));
}

}  // namespace cwent::agent
