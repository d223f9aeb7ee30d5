#pragma once

// One network's names and reverse names, built once by NewZone and never
// changed afterwards, so readers on the packet path share it without a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "dataplane/records.h"

namespace cwent::dns {

using Member = dataplane::Member;

// Lets the label map be searched with a string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ReverseResult {
  std::string_view name;  // the full name, label "." Domain; empty when not found
  bool found = false;
  bool inside = false;  // the address lies inside the zone's prefix
};

struct Zone {
  std::string NetworkID;
  std::string Domain;        // lower case, no final dot
  base::IPv4Prefix Prefix;   // masked
  base::IPv4Addr Resolver;   // where the names are answered
  std::unordered_map<std::string, base::IPv4Addr, TextHash, std::equal_to<>> names;  // label -> address
  std::unordered_map<uint32_t, std::string> ptr;  // address -> label "." Domain

  // The in-addr.arpa domains that cover the prefix, in ascending order.
  const std::vector<std::string>& ReverseDomains() const { return reverse_; }
  ReverseResult ReverseLookup(std::string_view name) const;
  // name equals Domain or ends with "." Domain.
  bool Has(std::string_view name) const;

 private:
  friend base::Result<std::shared_ptr<const Zone>> NewZone(std::string_view, std::string_view,
                                                           const base::IPv4Prefix&, const std::vector<Member>&);
  std::vector<std::string> reverse_;
};

// Builds the zone of one network. Errors: "network %s: no resolver address in
// %s", "network %s: domain %s is not under %s", "network %s: member %s holds
// the resolver address %s".
base::Result<std::shared_ptr<const Zone>> NewZone(std::string_view network_id, std::string_view domain,
                                                  const base::IPv4Prefix& prefix, const std::vector<Member>& members);

using ZoneList = std::vector<std::shared_ptr<const Zone>>;

// The zones of the networks, in list order. A network whose zone cannot be
// built, or whose domain an earlier network already names, gets no zone and
// one error: two zones of one domain would let the first silently shadow
// the second's names ("network %s: domain %s already names network %s").
struct BuiltZones {
  ZoneList zones;
  std::vector<base::Error> errors;
  // The index in the networks list of each zone, and of each error's network.
  std::vector<size_t> zone_from, error_from;
};
BuiltZones BuildZones(const std::vector<dataplane::Network>& networks);

// The reverse domains of a prefix: none below /8.
std::vector<std::string> reverseDomainsOf(const base::IPv4Prefix& prefix);
// The first n octets of the address in reverse order + ".in-addr.arpa".
std::string reverseName(base::IPv4Addr addr, int octets);
// The strict decimal fields before ".in-addr.arpa" (1 to 3 digits, no leading
// zero, at most 255), in name order; nullopt when the name is not of that form
// or has more than four of them.
struct ReverseFields {
  uint8_t v[4] = {};
  int n = 0;
};
std::optional<ReverseFields> reverseFields(std::string_view name);
// A name of exactly four such fields: the address they give read in reverse.
std::optional<base::IPv4Addr> parseReverse(std::string_view name);

// name equals suffix or ends with "." suffix.
inline bool hasSuffix(std::string_view name, std::string_view suffix) {
  if (name.size() == suffix.size()) return name == suffix;
  return name.size() > suffix.size() && name[name.size() - suffix.size() - 1] == '.' && name.ends_with(suffix);
}

}  // namespace cwent::dns
