#pragma once

// The name server: on every names update it turns the agent's networks into
// zones, publishes them into the shared resolver, and has the operating
// system send each adapter's overlay queries (and only those) to the
// resolver address. System rules change only when what an adapter needs
// changes, and are removed when an adapter carries no names and at stop.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/logger.h"
#include "base/time.h"
#include "dataplane/records.h"
#include "dns/resolver.h"

namespace cwent::dns {

// How the operating system learns where an adapter's names are answered.
class OSConfig {
 public:
  virtual ~OSConfig() = default;
  // domains become search suffixes and routing domains, route_only (the
  // reverse domains) routing domains only. Both arrive sorted.
  virtual base::Error Apply(const std::string& adapter, base::IPv4Addr resolver, const std::vector<std::string>& domains,
                            const std::vector<std::string>& route_only) = 0;
  virtual base::Error Revert(const std::string& adapter) = 0;
};

// Optional: removes the rules that an earlier run of the node left behind.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual base::Error Reset() = 0;
};

// Optional: how the rules are set, shown in the log line of an applied adapter.
class Noter {
 public:
  virtual ~Noter() = default;
  virtual std::string Note() const = 0;
};

// A route hook: (adapter name, prefix text such as "100.64.0.1/32").
using RouteFunc = std::function<base::Error(const std::string& adapter, const std::string& prefix)>;

// The resolver routes put into adapters, so that a revert takes each out
// again and none goes stale when a surviving adapter's prefix changes.
class ResolverRoutes {
 public:
  ResolverRoutes(RouteFunc route, RouteFunc unroute) : route_(std::move(route)), unroute_(std::move(unroute)) {}
  // Routes resolver/32 into the adapter: "route %s via %s: %w".
  base::Error Add(const std::string& adapter, base::IPv4Addr resolver);
  // Takes the adapter's route out (when an unroute hook is set); errors are ignored.
  void Remove(const std::string& adapter);

 private:
  const RouteFunc route_, unroute_;
  std::mutex mu_;
  std::map<std::string, std::string> routed_;  // adapter -> prefix
};

// Failed adapters are retried after this long, doubling up to the cap; a
// changed signature is retried at once.
inline constexpr base::Duration kApplyRetryFirst = base::Duration::Seconds(30);
inline constexpr base::Duration kApplyRetryMax = base::Duration::Minutes(10);

class Server : public dataplane::NameServer {
 public:
  using IndexFunc = std::function<uint32_t(const std::string& name)>;

  // os may be null (zones only). index gives an interface's system index, 0
  // when none has the name.
  Server(std::shared_ptr<Resolver> r, std::shared_ptr<OSConfig> os, std::shared_ptr<base::Logger> log,
         const base::Clock& clock, IndexFunc index);

  void Update(const std::vector<dataplane::Network>& networks) override;
  // Publishes an empty zone list and reverts every applied adapter.
  void Close();

 private:
  struct Retry {
    std::string signature;
    base::Monotonic next;
    base::Duration delay;
  };

  const std::shared_ptr<Resolver> r_;
  const std::shared_ptr<OSConfig> os_;
  const std::shared_ptr<base::Logger> log_;
  const base::Clock& clock_;
  const IndexFunc index_;

  std::mutex mu_;
  std::map<std::string, std::string> applied_;  // adapter -> signature applied last
  std::map<std::string, Retry> failing_;        // adapter -> when its failed Apply is tried again
  base::LogOnChangeSet logged_;                  // the last text logged per condition
  bool reset_ = false;
};

// A null logger means the standard one (standard error).
std::shared_ptr<Server> NewServer(std::shared_ptr<Resolver> r, std::shared_ptr<OSConfig> os,
                                  std::shared_ptr<base::Logger> log, const base::Clock& clock = base::SystemClock(),
                                  Server::IndexFunc index = {});

// The platform's system configuration: systemd-resolved on Linux, the NRPT on
// Windows. route puts a resolver's /32 into its adapter; unroute (optional)
// takes it out again at revert.
std::shared_ptr<OSConfig> NewOSConfig(RouteFunc route, RouteFunc unroute = {});

}  // namespace cwent::dns
