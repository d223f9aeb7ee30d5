// The merged pass for a device in several networks.

#include <algorithm>

#include "agent/agent_impl.h"
#include "base/format.h"

namespace cwent::agent {

// Walks the networks in the order of nets, so that order, not the map's, decides which record of a
// node wins. The first usable record of a node ID is kept whole, key and endpoint included; later
// ones give only their address.
mergedPeers mergePeers(const std::vector<dataplane::NetworkAddress>& nets,
                       const std::map<std::string, std::vector<model::Peer>>& valid) {
  mergedPeers out;
  std::map<std::string, std::string> first;  // node ID -> first address
  for (const auto& n : nets) {
    auto it = valid.find(n.NetworkID);
    if (it == valid.end()) continue;
    for (const auto& p : it->second) {
      // Without a node ID a record can't be matched across networks, and without an address it
      // can't key extra, so either gap drops it.
      if (p.node_id.empty() || p.address.empty()) continue;
      auto f = first.find(p.node_id);
      if (f == first.end()) {
        first[p.node_id] = p.address;
        out.peers.push_back(p);
        continue;
      }
      if (p.address == f->second) continue;
      auto& extra = out.extra[f->second];
      if (std::find(extra.begin(), extra.end(), p.address) == extra.end()) extra.push_back(p.address);
    }
  }
  return out;
}

// The control's list decides which networks the pass sets up; the addresses stored in st serve
// only to log the ones that are gone. Fails when the control can't list, lists nothing, or leaves
// out a prefix.
base::Result<std::vector<dataplane::NetworkAddress>> AgentImpl::networksOf(const std::shared_ptr<Control>& control,
                                                                           const node::LocalState& st) {
  auto* lister = dynamic_cast<MembershipLister*>(control.get());
  if (lister == nullptr) return base::Error::New("this control client can't list memberships");
  auto got = lister->Memberships(st.NodeID, st.NodeAuthToken);
  if (!got.ok()) return base::Errorf("fetch memberships: %w", got.error());
  // Kept with its fetch time so that the names sync later in the pass needs no second request. It
  // stays in the control's order; only out is sorted.
  names_.ms = *got;
  names_.at = deps_.Mono();
  std::vector<dataplane::NetworkAddress> out;
  for (const auto& m : *got) {
    // One missing prefix fails the whole pass, before the dataplane has been touched.
    if (m.cidr.empty()) {
      return base::Errorf(
          "the control gave no prefix for network %s: one interface per network needs cwent-control 0.8",
          base::SanitizeForLog(m.network_id));
    }
    out.push_back({m.network_id, m.address, m.cidr});
  }
  for (const auto& [id, addr] : st.Networks) {
    // id passed by name: clang 14 cannot capture a structured binding.
    bool listed = std::any_of(out.begin(), out.end(), [&id = id](const auto& n) { return n.NetworkID == id; });
    if (listed) continue;
    // The network ID is part of the key, so each lost network gets its own single line however
    // many passes run.
    multi_logged_.LogOnce(*log_, "gone:" + id,
                          base::Sprintf("network %s: the control no longer lists this device in it; its interface "
                                        "is removed (cwent leave %s also cleans node.json)",
                                        id, id));
  }
  if (out.empty()) return base::Error::New("the control lists this device in no network");
  // Sorting makes the pass independent of the order the control answers in: the front network and
  // each peer's first address stay the same from pass to pass.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.NetworkID < b.NetworkID; });
  return out;
}

// Runs one pass over all networks: set up the interfaces, publish the key, fetch and merge peers,
// apply them, then sync router and names. An early return leaves the later steps undone.
base::Error AgentImpl::reconcileMulti(const node::LocalState& st) {
  if (st.NodeID.empty()) return base::Error::New("node has not been registered");
  if (st.NodeAuthToken.empty()) return base::Error::New("node authentication token missing; run cwent reauth");
  auto* multi = dynamic_cast<dataplane::MultiNetworkDataplane*>(deps_.Dataplane.get());
  if (multi == nullptr) {
    return base::Errorf("this device is in %d networks; one interface per network needs --dataplane userspace",
                        static_cast<int64_t>(st.Networks.size()));
  }
  std::shared_ptr<Control> control = deps_.NewControl(st.ControlURL);
  auto nets = networksOf(control, st);
  if (!nets.ok()) return nets.error();
  auto pub = multi->ConfigureNetworks(*nets);
  // Networks the dataplane could not set up sit this pass out; the others
  // are reconciled, and the pass still fails with their error.
  base::Error nets_failed;
  if (!pub.ok()) {
    // Only an error carrying NetworksFailed is partial. It names the failed networks and brings
    // the public key the pass still has to publish; any other error ends the pass.
    const auto* nf = pub.error().As<dataplane::NetworksFailed>();
    if (nf == nullptr) return pub.error();
    nets_failed = pub.error();
    std::erase_if(*nets, [nf](const auto& n) {
      return std::find(nf->Networks.begin(), nf->Networks.end(), n.NetworkID) != nf->Networks.end();
    });
    if (nets->empty()) return nets_failed;
    pub = nf->PublicKey;
  }
  configured_ = true;
  // The adapters and peers are set up anew: every peer may be awaited again.
  if (!multi_active_) awaitedPeer_.clear();
  // Nothing in this function sets it back, so awaitedPeer_ is cleared on entering this mode and
  // not on each later pass.
  multi_active_ = true;

  // A failed publish ends the pass before peers are fetched, while the result of the heartbeat
  // after it is ignored.
  if (auto err = control->PublishWireGuard(st.NodeID, st.NodeAuthToken, *pub, cfg_.AdvertiseEndpoint)) {
    return base::Errorf("publish wireguard endpoint: %w", err);
  }
  (void)control->Heartbeat(st.NodeID, st.NodeAuthToken);

  std::vector<base::IPv4Prefix> prefixes;
  for (const auto& n : *nets) {
    if (auto p = base::IPv4Prefix::Parse(n.CIDR); p.ok()) prefixes.push_back(p->Masked());
  }
  maybeNetcheck(control, nets->front().Address, prefixes, st);

  peerCheck chk = newPeerCheck(control, &*nets, st);
  std::map<std::string, std::vector<model::Peer>> valid;
  for (const auto& n : *nets) {
    auto fetched = control->Peers(n.NetworkID, st.NodeID, st.NodeAuthToken);
    // Returning here keeps a partial peer list from reaching reconcilePeers, where the peers of
    // the unread network would be absent.
    if (!fetched.ok()) return base::Errorf("fetch peers of %s: %w", n.NetworkID, fetched.error());
    valid[n.NetworkID] = validPeers(chk, n.NetworkID, *fetched);
  }
  mergedPeers merged = mergePeers(*nets, valid);

  std::vector<dataplane::PeerConfig> configs;
  // Auto and relay can fail and end the pass; any other mode value is treated as direct.
  if (cfg_.PathMode == "auto") {
    auto ap = autoPeers(control, merged.peers, st);
    if (!ap.ok()) return ap.error();
    configs = std::move(ap).value();
  } else if (cfg_.PathMode == "relay") {
    if (auto err = ensureRelay(control, st)) return err;
    auto rp = relayPeers(merged.peers);
    if (!rp.ok()) return rp.error();
    configs = std::move(rp).value();
  } else {
    configs = directPeers(merged.peers);
  }
  // Configs carry no node ID here, so they are matched by address. This works because extra is
  // keyed by the same first address that the merged peer kept.
  for (auto& pc : configs) {
    if (auto it = merged.extra.find(pc.Address); it != merged.extra.end()) pc.ExtraAddresses = it->second;
  }

  std::map<std::string, std::vector<dataplane::Route>> routes;
  // The map is filled across all networks, keyed by node ID, so a node's routes end up together on
  // its one merged peer.
  for (const auto& n : *nets) peerRoutes(chk, n.NetworkID, valid[n.NetworkID], routes, st);
  if (!routes.empty()) {
    // Translates node IDs to first addresses, the only key the configs share with the merged
    // peers.
    std::map<std::string, std::vector<dataplane::Route>> by_address;
    for (const auto& p : merged.peers) {
      if (auto it = routes.find(p.node_id); it != routes.end()) by_address[p.address] = it->second;
    }
    for (auto& pc : configs) {
      if (auto it = by_address.find(pc.Address); it != by_address.end()) pc.Routes = it->second;
    }
  }
  if (auto err = reconcilePeers(configs)) return err;
  syncRouter(control, *nets, st);

  std::map<std::string, std::string> ifaces;
  auto* lister = dynamic_cast<dataplane::InterfaceLister*>(deps_.Dataplane.get());
  if (lister) ifaces = lister->Interfaces();
  // A null pointer tells the names sync that the dataplane can't list interfaces, which differs
  // from an empty list.
  syncNames(control, valid, lister ? &ifaces : nullptr, st);

  std::vector<std::string> ids, addrs;
  for (const auto& n : *nets) {
    ids.push_back(n.NetworkID);
    addrs.push_back(n.Address);
  }
  log_->Printf("reconciled interface=%s networks=%s addresses=%s listen=%d advertise=%s path=%s wg=%s peers=%d",
               cfg_.Interface, base::SanitizeForLog(joinText(ids, ",")), base::SanitizeForLog(joinText(addrs, ",")),
               cfg_.ListenPort,
               cfg_.AdvertiseEndpoint.empty() ? std::string("roaming") : cfg_.AdvertiseEndpoint, cfg_.PathMode,
               deps_.Fingerprint(*pub), static_cast<int64_t>(configs.size()));
  // Holds no error unless some networks failed. Then the caller sees the failure although the
  // remaining networks were fully reconciled.
  return nets_failed;
}

}  // namespace cwent::agent
