// Route bookkeeping: peers' host routes and accepted LAN routes as operating
// system routes on the adapter of their network, and the route lists each
// network's filter in the multiplexer needs.

#include "base/format.h"
#include "engine/engine.h"

namespace cwent::engine {

void Engine::setPeerRoutes(const std::string& hex, const std::vector<dataplane::Route>& routes) {
  std::lock_guard lk(mu_);
  if (routes.empty()) {
    routes_.erase(hex);
  } else {
    routes_[hex] = routes;
  }
}

std::vector<std::string> Engine::routePrefixesOf(const std::string& hex) {
  std::lock_guard lk(mu_);
  auto it = routes_.find(hex);
  return it == routes_.end() ? std::vector<std::string>{} : routePrefixes(it->second);
}

std::string Engine::routeIfaceFor(const std::string& address) {
  std::lock_guard lk(mu_);
  auto a = base::IPv4Addr::Parse(address);
  if (a.ok()) {
    for (const auto& [id, ni] : nets_) {
      if (ni.prefix.Contains(*a)) return ni.name;
    }
  }
  return opt_.Interface;
}

std::vector<Engine::hostRoute> Engine::hostRoutesFor(const std::string& address,
                                                     const std::vector<std::string>& extras) {
  std::vector<hostRoute> out;
  out.emplace_back(routeIfaceFor(address), address + "/32");
  for (const auto& a : extras) out.emplace_back(routeIfaceFor(a), a + "/32");
  return out;
}

base::Error Engine::routeHosts(const std::vector<hostRoute>& routes) {
  for (const auto& [iface, prefix] : routes) {
    if (auto err = opt_.Route(iface, prefix)) {
      return base::Errorf("route peer %s: %w", prefix.substr(0, prefix.find('/')), err);
    }
  }
  return {};
}

bool Engine::otherRouteLocked(const std::string& iface, const std::string& prefix) const {
  auto it = osRoutes_.find(prefix);
  return (it != osRoutes_.end() && it->second == iface) || routedTo_.count({iface, prefix}) > 0;
}

base::Error Engine::syncHostRoutes(const std::set<std::string>& wanted,
                                   std::map<std::string, std::vector<hostRoute>> set) {
  std::set<hostRoute> gone;
  std::vector<hostRoute> current;
  {
    std::lock_guard lk(mu_);
    std::erase_if(peerHosts_, [&](const auto& kv) { return !wanted.count(kv.first) || set.count(kv.first); });
    peerHosts_.merge(set);
    std::set<hostRoute> needed;
    for (const auto& [hex, list] : peerHosts_) needed.insert(list.begin(), list.end());
    for (const auto& r : hostRoutes_) {
      if (!needed.count(r) && !otherRouteLocked(r.first, r.second)) gone.insert(r);
    }
    hostRoutes_ = needed;
    current.assign(needed.begin(), needed.end());
  }
  base::Error first;
  for (const auto& [iface, prefix] : gone) {
    if (auto err = opt_.Unroute(iface, prefix); err && !first) first = base::Errorf("remove route %s: %w", prefix, err);
  }
  // Every current route is asked for on every pass; an existing one is no
  // error. One peer's failed route does not keep the others from theirs.
  for (const auto& r : current) {
    if (auto err = routeHosts({r}); err && !first) first = std::move(err);
  }
  return first;
}

base::Error Engine::syncRoutes(const std::set<std::string>& wanted) {
  std::map<std::string, std::string> old_routes, new_routes;
  {
    std::lock_guard lk(mu_);
    std::erase_if(routes_, [&](const auto& kv) { return !wanted.count(kv.first); });
    std::map<std::string, std::vector<base::IPv4Prefix>> remote;
    // A prefix that two peers announce goes to the peer whose key sorts first.
    for (const auto& [hex, list] : routes_) {
      for (const auto& r : list) {
        auto ni = nets_.find(r.NetworkID);
        std::string iface = ni == nets_.end() ? opt_.Interface : ni->second.name;
        if (!new_routes.emplace(r.Prefix, iface).second) continue;
        if (auto p = base::IPv4Prefix::Parse(r.Prefix); p.ok()) remote[r.NetworkID].push_back(p->Masked());
      }
    }
    old_routes = std::move(osRoutes_);
    osRoutes_ = new_routes;
    remoteRoutes_ = std::move(remote);
  }
  // Every route is tried; the first failure is the sync's.
  base::Error first;
  auto note = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  // The routes of an adapter found lost went with it; they are made again
  // on its successor.
  std::set<std::string> lost;
  note(applyMuxRoutes(&lost));
  // A route that moved leaves its old adapter before it is added on the new.
  for (const auto& [prefix, iface] : old_routes) {
    auto it = new_routes.find(prefix);
    if (it != new_routes.end() && it->second == iface) continue;
    if (!opt_.Unroute || lost.count(iface)) continue;
    {
      // A peer's host route or a resolver route on the same adapter stays.
      std::lock_guard lk(mu_);
      if (hostRoutes_.count({iface, prefix}) || routedTo_.count({iface, prefix})) continue;
    }
    if (auto err = opt_.Unroute(iface, prefix)) note(base::Errorf("remove route %s: %w", prefix, err));
  }
  // Every current route is asked for on every sync; an existing one is no error.
  for (const auto& [prefix, iface] : new_routes) {
    if (lost.count(iface)) continue;
    if (auto err = opt_.Route(iface, prefix)) note(base::Errorf("route %s: %w", prefix, err));
  }
  return first;
}

base::Error Engine::applyMuxRoutes(std::set<std::string>* lost) {
  struct nr {
    std::string id;
    uint64_t serial;
    std::vector<std::string> remote, local;
  };
  std::shared_ptr<tunmux::Mux> mux;
  std::vector<nr> lists;
  {
    std::lock_guard lk(mu_);
    if (!mux_) return {};
    mux = mux_;
    for (const auto& [id, ni] : nets_) {
      nr n{id, ni.serial, remoteTextsLocked(id), {}};
      if (auto it = localRoutes_.find(id); it != localRoutes_.end()) n.local = it->second;
      lists.push_back(std::move(n));
    }
  }
  base::Error first;
  for (const auto& n : lists) {
    base::Error err = mux->SetRoutes(n.id, n.remote, n.local);
    if (!err) continue;
    if (!err.Is(tunmux::kErrNoNetwork)) {
      if (!first) first = base::Errorf("routes of network %s: %w", base::SanitizeForLog(n.id, 64), err);
      continue;
    }
    // The multiplexer detached it (its adapter failed). Forget it, so the
    // other networks' passes go on and the next ConfigureNetworks makes it
    // again; its operating system routes went with the adapter.
    std::lock_guard lk(mu_);
    auto it = nets_.find(n.id);
    if (mux_ != mux || it == nets_.end() || it->second.serial != n.serial) continue;
    std::string name = it->second.name;
    nets_.erase(it);
    remoteRoutes_.erase(n.id);
    std::erase_if(osRoutes_, [&](const auto& kv) { return kv.second == name; });
    std::erase_if(hostRoutes_, [&](const auto& r) { return r.first == name; });
    if (lost) lost->insert(name);
    log_->Printf("dataplane: network %s lost its adapter; re-creating", base::SanitizeForLog(n.id, 64));
  }
  return first;
}

base::Error Engine::SetLocalRoutes(const std::map<std::string, std::vector<std::string>>& routes) {
  {
    std::lock_guard lk(mu_);
    localRoutes_ = routes;
  }
  return applyMuxRoutes();
}

}  // namespace cwent::engine
