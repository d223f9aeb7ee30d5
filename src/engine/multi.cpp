// One adapter per network: a single WireGuard device over the packet
// multiplexer, and the adapters of the networks attached to it.

#include <algorithm>
#include <limits>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/engine.h"
#include "engine/networks.h"
#include "platform/netcfg.h"
#include "platform/system.h"

namespace cwent::engine {
namespace {

// interfaces.json is small; a bigger file is not ours.
constexpr size_t kMaxIndexFile = 1 << 20;

std::string idText(const std::string& id) { return base::SanitizeForLog(id, 64); }

}  // namespace

base::Result<std::map<std::string, base::IPv4Prefix>> validateNetworks(
    const std::vector<dataplane::NetworkAddress>& networks) {
  if (networks.empty()) return base::Error::New("no networks");
  std::map<std::string, base::IPv4Prefix> out;
  std::vector<std::pair<std::string, base::IPv4Prefix>> masked;  // accepted, in list order
  for (const auto& n : networks) {
    if (n.NetworkID.empty()) return base::Error::New("network without an ID");
    std::string id = idText(n.NetworkID);
    if (out.count(n.NetworkID)) return base::Errorf("network %s listed twice", id);
    auto addr = base::IPv4Addr::Parse(n.Address);
    if (!addr.ok()) return base::Errorf("network %s: invalid address %.64q", id, n.Address);
    auto cidr = base::IPv4Prefix::Parse(n.CIDR);
    if (!cidr.ok() || !cidr->Contains(*addr)) {
      return base::Errorf("network %s: address %s is not in %.64q", id, addr->String(), n.CIDR);
    }
    base::IPv4Prefix m = cidr->Masked();
    for (const auto& [other, op] : masked) {
      if (op.Overlaps(m)) {
        return base::Errorf("networks %s and %s overlap (%s, %s)", idText(other), id, op.String(), m.String());
      }
    }
    masked.emplace_back(n.NetworkID, m);
    out[n.NetworkID] = base::IPv4Prefix(*addr, cidr->bits());
  }
  return out;
}

std::map<std::string, int> assignIndexes(const std::map<std::string, int>& saved,
                                         const std::vector<dataplane::NetworkAddress>& networks,
                                         const std::string& base_address) {
  std::map<std::string, int> out;
  std::set<int> taken;
  for (const auto& n : networks) {
    auto it = saved.find(n.NetworkID);
    if (it == saved.end() || it->second < 0 || taken.count(it->second)) continue;
    out[n.NetworkID] = it->second;
    taken.insert(it->second);
  }
  if (!base_address.empty() && !taken.count(0)) {
    for (const auto& n : networks) {
      if (out.count(n.NetworkID)) continue;
      auto a = base::IPv4Addr::Parse(n.Address);
      if (a.ok() && a->String() == base_address) {
        out[n.NetworkID] = 0;
        taken.insert(0);
        break;
      }
    }
  }
  std::vector<std::string> rest;
  for (const auto& n : networks) {
    if (!out.count(n.NetworkID)) rest.push_back(n.NetworkID);
  }
  std::sort(rest.begin(), rest.end());
  int next = 0;
  for (const auto& id : rest) {
    while (taken.count(next)) ++next;
    out[id] = next;
    taken.insert(next);
  }
  return out;
}

std::map<std::string, int> loadIndexes(const std::string& state_dir) {
  std::map<std::string, int> out;
  if (state_dir.empty()) return out;
  auto data = base::ReadFileNoFollow(platform::JoinPath(state_dir, kIndexFile), kMaxIndexFile);
  if (!data.ok()) return out;
  auto j = base::ParseFirstJson(*data);
  if (!j.ok() || !j->is_object()) return out;
  auto nets = j->find("networks");
  if (nets == j->end() || !nets->is_object()) return out;
  for (const auto& [id, v] : nets->items()) {
    if (!v.is_number_integer()) continue;
    int64_t idx = v.get<int64_t>();
    // Index k names its adapter with k + 1, which must be a number too.
    if (idx < 0 || idx >= std::numeric_limits<int>::max()) continue;
    out[id] = static_cast<int>(idx);
  }
  return out;
}

base::Error saveIndexes(const std::string& state_dir, const std::map<std::string, int>& indexes) {
  if (state_dir.empty()) return {};
  auto text = base::MarshalIndent([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Map("networks", indexes, base::EmptyAs::kEmpty, [](base::JsonWriter& jw, int idx) { jw.Int(idx); });
    w.EndObject();
  });
  if (!text.ok()) return text.error();
  return base::WriteFileAtomic(platform::JoinPath(state_dir, kIndexFile), *text + "\n", 0600);
}

std::string Engine::indexPath() const { return platform::JoinPath(opt_.StateDir, kIndexFile); }

base::Result<std::string> Engine::ConfigureNetworks(const std::vector<dataplane::NetworkAddress>& networks) {
  auto valid = validateNetworks(networks);
  if (!valid.ok()) return valid.error();
  if (networks.size() == 1) {
    bool single;
    {
      std::lock_guard lk(mu_);
      single = !mux_;
    }
    if (single) return Configure(networks.front().Address);
  }
  if (opt_.Interface.empty()) return base::Error::New("interface name is required");
  if (opt_.ListenPort < 1 || opt_.ListenPort > 65535) return base::Errorf("invalid listen port %d", opt_.ListenPort);
  // A base name too long for the second adapter's name fails before the
  // single adapter is given up.
  if (networks.size() > 1) {
    if (auto name = platform::AdapterName(opt_.Interface, 1); !name.ok()) {
      return base::Errorf("%d networks need one interface each: %w", static_cast<int64_t>(networks.size()),
                          name.error());
    }
  }
  auto kp = LoadOrCreateKey(opt_.StateDir);
  if (!kp.ok()) return kp.error();
  struct wipeKey {
    std::string& s;
    ~wipeKey() { crypto::Wipe({reinterpret_cast<uint8_t*>(s.data()), s.size()}); }
  } wipe{kp->private_key};

  std::unique_lock lk(mu_);
  const std::string base_address = address_;
  bool opened = false;
  if (!mux_) {
    std::shared_ptr<platform::Bind> transport = bind_;
    if (dev_) {
      log_->Printf("dataplane: %d networks; moving %s to one interface per network (WireGuard sessions re-handshake "
                   "once)",
                   static_cast<int64_t>(networks.size()), opt_.Interface);
      carryEndpointsLocked();
      // The old device's threads take mu_: they are joined with it released.
      retired r;
      closeDeviceLocked(r);
      lk.unlock();
      release(r);
      lk.lock();
    } else {
      loadLearnedLocked();
    }
    if (!mux_) {
      // A device opened meanwhile would hold the transport and the port.
      if (dev_) return base::Errorf("%s was configured again while moving to one interface per network",
                                    opt_.Interface);
      if (!transport) transport = opt_.NewBind();
      auto mux = std::make_shared<tunmux::Mux>(opt_.Interface, opt_.MTU);
      if (auto err = openDeviceLocked(std::make_unique<sharedTun>(mux), transport, kp->private_key)) {
        mux->Close();
        return err;
      }
      mux_ = std::move(mux);
      nets_.clear();
      opened = true;
    }
  }
  if (auto err = applyKeyLocked(kp->private_key, kp->public_key, !opened)) return err;

  // The attached networks keep the indexes their adapters are named by, even
  // when the file lost them (a failed save, an edit): a stale entry must not
  // hand an adapter's name to another network.
  std::map<std::string, int> saved = loadIndexes(opt_.StateDir);
  // An edited file may hold an index no adapter name can be made of here.
  std::erase_if(saved, [&](const auto& kv) { return !platform::AdapterName(opt_.Interface, kv.second).ok(); });
  std::set<int> attached;
  for (const auto& [id, ni] : nets_) attached.insert(ni.index);
  std::erase_if(saved, [&](const auto& kv) { return attached.count(kv.second) && !nets_.count(kv.first); });
  for (const auto& [id, ni] : nets_) saved[id] = ni.index;
  std::map<std::string, int> indexes = assignIndexes(saved, networks, base_address);
  if (auto err = saveIndexes(opt_.StateDir, indexes)) log_->Printf("warning: save %s: %v", kIndexFile, err);

  // One network's failure leaves the others to be reconciled; the failed
  // ones are named in the error and tried again at the next call.
  std::vector<std::pair<std::string, base::Error>> failed;  // network ID ("" when not listed), error
  auto forget = [&](const std::string& id) {
    const std::string name = nets_.at(id).name;
    nets_.erase(id);
    remoteRoutes_.erase(id);
    std::erase_if(osRoutes_, [&](const auto& kv) { return kv.second == name; });
  };

  for (auto it = nets_.begin(); it != nets_.end();) {
    if (valid->count(it->first)) {
      ++it;
      continue;
    }
    std::string id = it->first, name = it->second.name;
    it = nets_.erase(it);
    remoteRoutes_.erase(id);
    base::Error err = mux_->Remove(id);
    if (err && !err.Is(tunmux::kErrNoNetwork)) {
      failed.emplace_back("", base::Errorf("remove %s: %w", name, err));
      continue;
    }
    log_->Printf("dataplane: left network %s; %s removed", idText(id), name);
  }

  // A network the multiplexer detached (its adapter's reads failed) is made
  // again, whatever else changed about it.
  for (auto it = nets_.begin(); it != nets_.end();) {
    const std::string id = it->first;
    ++it;
    if (mux_->Attached(id)) continue;
    log_->Printf("dataplane: network %s lost its adapter; re-creating", idText(id));
    forget(id);
  }

  std::vector<std::pair<int, std::string>> order;
  for (const auto& [id, idx] : indexes) order.emplace_back(idx, id);
  std::sort(order.begin(), order.end());

  // Networks whose address or prefix changed move before any network is
  // attached, so that a new network can take a mover's old prefix, and all
  // together in the multiplexer, so that networks can swap prefixes. An
  // adapter cannot take an address another adapter still holds: a mover
  // whose new address is another mover's old one follows it, and in a ring of
  // them the first is made anew (its adapter and address go first).
  std::vector<std::string> movers;
  for (const auto& [idx, id] : order) {
    if (auto it = nets_.find(id); it != nets_.end() && !(it->second.prefix == valid->at(id))) movers.push_back(id);
  }
  std::map<uint32_t, std::string> holder;  // current address -> network
  for (const auto& [id, ni] : nets_) holder[ni.prefix.addr().value()] = id;
  std::vector<std::string> moving;
  std::set<std::string> pending(movers.begin(), movers.end());
  while (!pending.empty()) {
    bool progress = false;
    for (const auto& id : movers) {
      if (!pending.count(id)) continue;
      auto h = holder.find(valid->at(id).addr().value());
      if (h != holder.end() && h->second != id && pending.count(h->second)) continue;
      moving.push_back(id);
      pending.erase(id);
      progress = true;
    }
    if (progress) continue;
    const std::string id = *std::find_if(movers.begin(), movers.end(), [&](const auto& m) { return pending.count(m); });
    pending.erase(id);
    const std::string name = nets_.at(id).name;
    forget(id);
    base::Error err = mux_->Remove(id);
    if (err && !err.Is(tunmux::kErrNoNetwork)) {
      failed.emplace_back(id, base::Errorf("remove %s: %w", name, err));
      continue;
    }
    log_->Printf("dataplane: network %s moves to an address another adapter holds; %s made again", idText(id), name);
  }
  if (!moving.empty()) {
    std::map<std::string, std::string> moves;
    for (const auto& id : moving) moves[id] = valid->at(id).String();
    if (base::Error err = mux_->Readdress(moves)) {
      for (const auto& id : moving) failed.emplace_back(id, base::Errorf("readdress %s: %w", nets_.at(id).name, err));
      moving.clear();
    }
  }
  for (const auto& id : moving) {
    netIface& ni = nets_.at(id);
    const base::IPv4Prefix& want = valid->at(id);
    if (auto err = opt_.ConfigureIP(ni.name, want.addr().String(), opt_.MTU)) {
      // The multiplexer has the new address already: a later call sets the
      // system's again, whatever the list then says.
      ni.prefix = base::IPv4Prefix();
      failed.emplace_back(id, err);
      continue;
    }
    ni.prefix = want;
  }

  auto failedNow = [&](const std::string& id) {
    return std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == id; });
  };
  for (const auto& [idx, id] : order) {
    if (nets_.count(id) || failedNow(id)) continue;
    const base::IPv4Prefix& want = valid->at(id);
    auto name = platform::AdapterName(opt_.Interface, idx);
    if (!name.ok()) {
      failed.emplace_back(id, base::Errorf("network %s: %w", idText(id), name.error()));
      continue;
    }
    auto tun = newTUN(*name);
    if (!tun.ok()) {
      failed.emplace_back(id, base::Errorf("create %s: %w", *name, tun.error()));
      continue;
    }
    std::shared_ptr<platform::Tun> adapter = std::move(*tun);
    if (auto err = mux_->Add(id, adapter, want.String())) {
      adapter->Close();
      failed.emplace_back(id, base::Errorf("attach %s: %w", *name, err));
      continue;
    }
    if (auto err = opt_.ConfigureIP(*name, want.addr().String(), opt_.MTU)) {
      mux_->Remove(id);
      failed.emplace_back(id, err);
      continue;
    }
    nets_[id] = netIface{*name, want, idx, ++attachments_};
    log_->Printf("dataplane: network %s on %s, address %s", idText(id), *name, want.String());
  }
  if (!failed.empty()) {
    dataplane::NetworksFailed nf{pub_, {}};
    std::vector<std::string> texts;
    for (const auto& [id, err] : failed) {
      if (!id.empty()) nf.Networks.push_back(id);
      texts.push_back(err.message());
    }
    return base::Error::WithPayload(std::move(nf), base::Join(texts, "; "));
  }
  address_.clear();
  return pub_;
}

std::vector<std::string> Engine::remoteTextsLocked(const std::string& network_id) const {
  std::vector<std::string> out;
  if (auto it = remoteRoutes_.find(network_id); it != remoteRoutes_.end()) {
    for (const auto& p : it->second) out.push_back(p.String());
  }
  return out;
}

void Engine::carryEndpointsLocked() {
  if (!dev_) return;
  auto ps = peers(*dev_);
  if (!ps.ok()) return;
  std::map<std::string, std::string> carried;
  for (const auto& [hex, st] : *ps) {
    if (!st.Endpoint.empty()) carried[hex] = st.Endpoint;
  }
  carried_ = std::move(carried);
}

std::map<std::string, std::string> Engine::Interfaces() {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  if (!mux_) return out;
  for (const auto& [id, ni] : nets_) out[id] = ni.name;
  return out;
}

std::string Engine::IfaceOfNetwork(const std::string& network_id) {
  std::lock_guard lk(mu_);
  auto it = nets_.find(network_id);
  return it == nets_.end() ? opt_.Interface : it->second.name;
}

base::Error Engine::RouteTo(const std::string& name, const std::string& prefix) {
  if (auto err = opt_.Route(name, prefix)) return err;
  std::lock_guard lk(mu_);
  routedTo_.emplace(name, prefix);
  return {};
}

base::Error Engine::UnrouteFrom(const std::string& name, const std::string& prefix) {
  {
    std::lock_guard lk(mu_);
    routedTo_.erase({name, prefix});
    // A peer that holds the address keeps the route.
    if (hostRoutes_.count({name, prefix})) return {};
  }
  return opt_.Unroute(name, prefix);
}

}  // namespace cwent::engine
