#pragma once

// The pure parts of one adapter per network: checking the list of networks,
// and the stable adapter indexes kept in interfaces.json.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "dataplane/records.h"

namespace cwent::engine {

inline constexpr const char* kIndexFile = "interfaces.json";

// Network ID -> this node's address with the network's prefix length (host
// bits kept), or the first fault of the list.
base::Result<std::map<std::string, base::IPv4Prefix>> validateNetworks(
    const std::vector<dataplane::NetworkAddress>& networks);

// Network ID -> adapter index: saved indexes first (in list order, each
// index once), then index 0 for the network on the base address (the one the
// single adapter served), then the rest by ascending ID, each taking the
// lowest free index.
std::map<std::string, int> assignIndexes(const std::map<std::string, int>& saved,
                                         const std::vector<dataplane::NetworkAddress>& networks,
                                         const std::string& base_address);

// The saved indexes; empty for a missing or broken file. Negative indexes
// are left out.
std::map<std::string, int> loadIndexes(const std::string& state_dir);
// Writes them (0600, through a temporary file); nothing without a directory.
base::Error saveIndexes(const std::string& state_dir, const std::map<std::string, int>& indexes);

}  // namespace cwent::engine
