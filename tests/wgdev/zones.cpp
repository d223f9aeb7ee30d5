/*
 * Turns a JSON list of networks into a DNS resolver, converting each record in turn and publishing
 * the zones built from all of them in one SetZones call. Read, JSON and address failures end the
 * load with an error, while a zone-building error is only printed.
 */
#include "zones.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"

namespace cwent::wgdev {
namespace {

// A missing key or wrong type throws from at() or get() and is caught in LoadZones; a bad prefix
// or address comes back as the Result's error.
base::Result<dataplane::Network> network(const nlohmann::json& j) {
  dataplane::Network n;
  n.NetworkID = j.at("NetworkID").get<std::string>();
  n.Domain = j.at("Domain").get<std::string>();
  auto prefix = base::IPv4Prefix::Parse(j.at("Prefix").get<std::string>());
  if (!prefix.ok()) return prefix.error();
  n.Prefix = *prefix;
  // A record without "Members" counts as a network with none.
  for (const auto& m : j.value("Members", nlohmann::json::array())) {
    auto addr = base::IPv4Addr::Parse(m.at("Address").get<std::string>());
    if (!addr.ok()) return addr.error();
    n.Members.push_back({m.at("NodeID").get<std::string>(), m.value("Name", ""), *addr});
  }
  return n;
}

}  // namespace

base::Result<std::shared_ptr<dns::Resolver>> LoadZones(const std::string& path) {
  auto text = base::ReadFileNoFollow(path, 4 << 20);
  if (!text.ok()) return base::Wrap("dns zones", text.error());
  std::vector<dataplane::Network> nets;
  try {
    for (const auto& j : nlohmann::json::parse(*text)) {
      auto n = network(j);
      if (!n.ok()) return base::Wrap("dns zones", n.error());
      nets.push_back(std::move(*n));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("dns zones: %s", e.what());
  }
  dns::BuiltZones built = dns::BuildZones(nets);
  for (const auto& err : built.errors) {
    std::fprintf(stderr, "names: %s; no names in this network\n", err.message().c_str());
  }
  auto r = dns::NewResolver();
  r->SetZones(built.zones);
  return r;
}

}  // namespace cwent::wgdev
