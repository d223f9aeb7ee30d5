// interfaces.json, the adapter index of each network, as the engine reads it
// when the networks change: the indexes read are never negative, writing
// them and reading them again gives the same indexes, and the indexes
// assigned from them follow the rule: saved indexes first, in list order,
// then 0 for the network on the base address, then the lowest free ones.

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/networks.h"
#include "fuzz_util.h"

namespace {

using namespace cwent;

const fuzz::ScratchDir scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch.path() + "/" + engine::kIndexFile;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, int> saved = engine::loadIndexes(scratch.path());
  for (const auto& [id, idx] : saved) CWENT_FUZZ_CHECK(idx >= 0);

  CWENT_FUZZ_CHECK(engine::saveIndexes(scratch.path(), saved).ok());
  CWENT_FUZZ_CHECK(engine::loadIndexes(scratch.path()) == saved);

  // The saved networks in reverse ID order, then two new ones; the last
  // saved one is on the base address.
  std::vector<dataplane::NetworkAddress> networks;
  int n = 0;
  for (auto it = saved.rbegin(); it != saved.rend() && n < 8; ++it, ++n) {
    networks.push_back({it->first, "10." + std::to_string(n) + ".0.2", "10." + std::to_string(n) + ".0.0/24"});
  }
  for (const char* id : {"new-a", "new-b"}) {
    if (saved.count(id)) continue;
    networks.push_back({id, "10." + std::to_string(n) + ".0.2", "10." + std::to_string(n) + ".0.0/24"});
    ++n;
  }
  const std::string base = networks.size() > 2 ? networks[networks.size() - 3].Address : "";
  const std::map<std::string, int> got = engine::assignIndexes(saved, networks, base);

  CWENT_FUZZ_CHECK(got.size() == networks.size());
  std::set<int> used;
  for (const auto& [id, idx] : got) {
    CWENT_FUZZ_CHECK(idx >= 0);
    CWENT_FUZZ_CHECK(used.insert(idx).second);
  }
  std::set<int> claimed;
  std::set<std::string> keeps;
  for (const auto& net : networks) {
    CWENT_FUZZ_CHECK(got.count(net.NetworkID) == 1);
    auto s = saved.find(net.NetworkID);
    if (s == saved.end() || !claimed.insert(s->second).second) continue;
    keeps.insert(net.NetworkID);
    CWENT_FUZZ_CHECK(got.at(net.NetworkID) == s->second);
  }
  // The network on the base address takes 0 when it keeps no index of its
  // own and no other network keeps 0.
  for (const auto& net : networks) {
    if (net.Address == base && !keeps.count(net.NetworkID) && !claimed.count(0)) {
      CWENT_FUZZ_CHECK(got.at(net.NetworkID) == 0);
      keeps.insert(net.NetworkID);
      claimed.insert(0);
    }
  }
  // The rest, by ID, each take the lowest free index.
  for (const auto& [id, idx] : got) {
    if (keeps.count(id)) continue;
    int lowest = 0;
    while (claimed.count(lowest)) ++lowest;
    CWENT_FUZZ_CHECK(idx == lowest);
    claimed.insert(lowest);
  }
  return 0;
}
