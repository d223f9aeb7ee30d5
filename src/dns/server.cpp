/*
 * Turns a list of networks into zones for the resolver and into per-adapter settings for the
 * operating system. An update holds one mutex from start to end: it builds and publishes the
 * zones, groups what the system needs by adapter, compares that with what was applied last,
 * applies it or schedules a retry, and then reverts adapters that dropped out. Two maps, of
 * applied signatures and of waiting retries, carry the state from one update to the next. The
 * resolver routes are tracked beside this under a lock of their own.
 */
#include "dns/server.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "platform/netif.h"

namespace cwent::dns {

namespace {

// What one adapter needs: the first network decides the resolver.
struct osArgs {
  // Filled in the same pass that creates the map entry, so the apply loop can dereference it
  // without a check.
  std::optional<base::IPv4Addr> resolver;
  std::vector<std::string> domains;
  std::vector<std::string> routeOnly;
};

// The prefixes keep conditions apart in the shared log set: an adapter and a network both called
// "home" do not overwrite each other's last text.
std::string applyKey(const std::string& adapter) { return "apply:" + adapter; }
std::string zoneKey(const std::string& network_id) { return "zone:" + network_id; }

}  // namespace

base::Error ResolverRoutes::Add(const std::string& adapter, base::IPv4Addr resolver) {
  std::string prefix = resolver.String() + "/32";
  if (route_) {
    // Runs before the record is touched and outside the lock, so a failure leaves the previous
    // prefix recorded.
    if (base::Error err = route_(adapter, prefix)) {
      return base::Errorf("route %s via %s: %w", resolver.String(), adapter, err);
    }
  }
  std::string stale;
  {
    std::lock_guard lk(mu_);
    auto& held = routed_[adapter];
    if (held != prefix) stale = std::exchange(held, prefix);
  }
  if (!stale.empty() && unroute_) (void)unroute_(adapter, stale);
  return {};
}

void ResolverRoutes::Remove(const std::string& adapter) {
  std::string prefix;
  {
    std::lock_guard lk(mu_);
    auto it = routed_.find(adapter);
    if (it == routed_.end()) return;
    prefix = std::move(it->second);
    routed_.erase(it);
  }
  if (unroute_) (void)unroute_(adapter, prefix);
}

Server::Server(std::shared_ptr<Resolver> r, std::shared_ptr<OSConfig> os, std::shared_ptr<base::Logger> log,
               const base::Clock& clock, IndexFunc index)
    : r_(std::move(r)), os_(std::move(os)), log_(std::move(log)), clock_(clock), index_(std::move(index)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<Resolver> r, std::shared_ptr<OSConfig> os,
                                  std::shared_ptr<base::Logger> log, const base::Clock& clock,
                                  Server::IndexFunc index) {
  // The constructor stores its arguments as they are, so code that builds a Server directly has to
  // pass a logger and an index function itself.
  if (!log) log = std::make_shared<base::Logger>("", base::StderrSink());
  if (!index) index = platform::InterfaceIndex;
  return std::make_shared<Server>(std::move(r), std::move(os), std::move(log), clock, std::move(index));
}

void Server::Update(const std::vector<dataplane::Network>& networks) {
  std::lock_guard lk(mu_);
  // error_from and zone_from lead from a position in the result lists back to one in networks. If
  // the first of two networks fails, zones[0] belongs to networks[1].
  BuiltZones built = BuildZones(networks);
  for (size_t i = 0; i < built.errors.size(); ++i) {
    const std::string& id = networks[built.error_from[i]].NetworkID;
    logged_.LogOnChange(*log_, zoneKey(id),
                        base::Sprintf("names: %v; no names in this network",
                                      base::SanitizeForLog(built.errors[i].message())));
  }
  std::map<std::string, osArgs> want;
  for (size_t i = 0; i < built.zones.size(); ++i) {
    const auto& n = networks[built.zone_from[i]];
    logged_.Forget(zoneKey(n.NetworkID));
    const Zone& z = *built.zones[i];
    // Reverse names of a prefix this wide would claim most of in-addr.arpa.
    if (z.ReverseDomains().empty()) {
      logged_.LogOnChange(*log_, "wide:" + n.NetworkID,
                          base::Sprintf("names: network %s: its prefix %s is wider than /8; it gets no reverse names",
                                        base::SanitizeForLog(n.NetworkID, 64), z.Prefix.String()));
    } else {
      logged_.Forget("wide:" + n.NetworkID);
    }
    // The zone is still published below; it just asks nothing of the system.
    if (n.Interface.empty()) continue;
    osArgs& a = want[n.Interface];
    if (!a.resolver) a.resolver = z.Resolver;
    a.domains.push_back(z.Domain);
    const auto& rev = z.ReverseDomains();
    a.routeOnly.insert(a.routeOnly.end(), rev.begin(), rev.end());
  }

  // Comes before any system change, so names can already be answered when queries are sent here,
  // and still are if Apply fails.
  r_->SetZones(built.zones);
  if (!os_) return;

  if (!reset_) {
    // Set before the call, so a failed reset is logged but not tried again. A later reset could
    // also remove rules applied by this run.
    reset_ = true;
    if (auto* rs = dynamic_cast<Resetter*>(os_.get())) {
      if (base::Error err = rs->Reset()) {
        logged_.LogOnChange(*log_, "reset", base::Sprintf("names: removing old system DNS rules: %v", err));
      }
    }
  }

  const auto* noter = dynamic_cast<const Noter*>(os_.get());
  const base::Monotonic now = clock_.Mono();
  for (auto& [adapter, a] : want) {
    // Sorted lists keep the signature equal when the same networks come in another order with the
    // same resolver.
    std::sort(a.domains.begin(), a.domains.end());
    std::sort(a.routeOnly.begin(), a.routeOnly.end());
    const std::string resolver = a.resolver->String();
    // The interface index is included so that an adapter made anew under its old name is applied
    // again.
    const std::string signature = base::Sprintf("%d %s %s %s", index_(adapter), resolver, base::Join(a.domains, ","),
                                                base::Join(a.routeOnly, ","));
    if (auto it = applied_.find(adapter); it != applied_.end() && it->second == signature) continue;
    auto retry = failing_.find(adapter);
    const bool same_failure = retry != failing_.end() && retry->second.signature == signature;
    // A failed adapter is not retried on every pass: a hung or failing tool
    // would otherwise run again each time.
    if (same_failure && now < retry->second.next) continue;

    if (base::Error err = os_->Apply(adapter, *a.resolver, a.domains, a.routeOnly)) {
      // The same need failing again waits 30, 60, 120, 240 and 480 s, then 600 s, as 960 is over
      // the cap. A different signature starts at 30 s.
      base::Duration delay = same_failure ? std::min(retry->second.delay * 2, kApplyRetryMax) : kApplyRetryFirst;
      failing_[adapter] = Retry{signature, now.Add(delay), delay};
      logged_.LogOnChange(*log_, applyKey(adapter),
                          base::Sprintf("names: %s: system DNS not set (%v); names still answer at %s", adapter,
                                        base::SanitizeForLog(err.message()), resolver));
      continue;
    }
    applied_[adapter] = signature;
    failing_.erase(adapter);
    logged_.Forget(applyKey(adapter));
    std::string note = noter ? " (" + noter->Note() + ")" : "";
    log_->Printf("names: %s: %s answers %s%s", adapter, resolver, base::Join(a.domains, " "), note);
  }

  for (auto it = applied_.begin(); it != applied_.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    (void)os_->Revert(it->first);
    // The entry goes whatever Revert returned, so a revert is tried once.
    it = applied_.erase(it);
  }
  for (auto it = failing_.begin(); it != failing_.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    logged_.Forget(applyKey(it->first));
    it = failing_.erase(it);
  }
}

void Server::Close() {
  std::lock_guard lk(mu_);
  r_->SetZones({});
  if (!os_) return;
  // Adapters whose Apply has not succeeded are not in this map and get no Revert. Clearing it
  // makes a second Close revert nothing.
  for (const auto& [adapter, sig] : applied_) (void)os_->Revert(adapter);
  applied_.clear();
  failing_.clear();
}

}  // namespace cwent::dns
