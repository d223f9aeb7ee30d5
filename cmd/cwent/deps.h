#pragma once

// The collaborators of the sub-commands: the control client, the clock,
// sleeping, the state directory default and the host name. The program uses
// the real ones; tests put fakes in their place.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "joinflow/joinflow.h"
#include "model/model.h"

namespace cwent::cli {

// What routes asks the control.
class routesClient {
 public:
  virtual ~routesClient() = default;
  virtual base::Result<std::vector<model::Route>> NodeRoutes(const std::string& node_id,
                                                             const std::string& token) = 0;
};

// Every control request the command line makes.
class ControlAPI : public joinflow::Client,
                   public joinflow::ProvenRegistrar,
                   public joinflow::LeaveClient,
                   public routesClient {
 public:
  virtual base::Error Heartbeat(const std::string& node_id, const std::string& token) = 0;
  virtual base::Result<model::Node> Node(const std::string& node_id, const std::string& token) = 0;
  virtual base::Result<std::vector<model::Membership>> Memberships(const std::string& node_id,
                                                                   const std::string& token) = 0;
  virtual base::Result<std::vector<model::Peer>> Peers(const std::string& network_id, const std::string& node_id,
                                                       const std::string& token) = 0;
};

struct Deps {
  // A control client for the control at this address.
  std::function<std::unique_ptr<ControlAPI>(const std::string& control_url)> newControl;
  std::function<base::Time()> now;
  std::function<void(base::Duration)> sleep;
  // DefaultStateDir of the node state.
  std::function<std::string()> defaultStateDir;
  // The host name, or the default device name when it cannot be read.
  std::function<std::string()> hostname;
};

// The process's collaborators, initially the real ones.
Deps& deps();
// The real ones.
Deps realDeps();

}  // namespace cwent::cli
