/*
 * Builds one network's name tables and answers reverse lookups from them. BuildZones runs NewZone
 * per network, which checks the domain, picks and sorts the members, settles their labels in two
 * passes and fills names and ptr side by side. A reverse query goes from ReverseLookup through
 * parseReverse to ptr. The reverse domains come from rounding the prefix to whole octets, so they
 * can cover more addresses than the prefix does.
 */
#include "dns/zone.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "dns/names.h"

namespace cwent::dns {
namespace {

constexpr std::string_view kReverseSuffix = ".in-addr.arpa";

}  // namespace

std::string reverseName(base::IPv4Addr addr, int octets) {
  std::string out;
  for (int i = octets - 1; i >= 0; --i) {
    out += std::to_string(addr.octet(i));
    out += '.';
  }
  return out + "in-addr.arpa";
}

// Reverse domains split at whole octets, so other lengths are rounded: /9 to /15 and /17 to /19
// give the one enclosing wider domain, /20 to /23 are listed as their /24 domains, and /25 or
// longer gives the enclosing /24.
std::vector<std::string> reverseDomainsOf(const base::IPv4Prefix& prefix) {
  base::IPv4Prefix p = prefix.Masked();
  int l = p.bits();
  if (l < 8) return {};  // all of in-addr.arpa would be claimed
  if (l % 8 == 0 && l <= 24) return {reverseName(p.addr(), l / 8)};
  if (l > 24) return {reverseName(p.addr(), 3)};
  if (l >= 20) {
    std::vector<std::string> out;
    // A /22 makes 1 << 2 = 4 rounds, and i << 8 steps the third octet, from 4 to 7 when it starts
    // at 4. A /20 is the largest case, with 16.
    for (uint32_t i = 0; i < (1u << (24 - l)); ++i) {
      out.push_back(reverseName(base::IPv4Addr(p.addr().value() + (i << 8)), 3));
    }
    return out;
  }
  return {reverseName(p.addr(), l / 8)};
}

std::optional<ReverseFields> reverseFields(std::string_view name) {
  if (!name.ends_with(kReverseSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kReverseSuffix.size());
  ReverseFields f;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view field = rest.substr(0, dot);
    // The count is tested before the write below, so a fifth field cannot run past the array. The
    // three-digit cap keeps v at 999 or less until the range test.
    if (f.n == 4 || field.empty() || field.size() > 3 || (field.size() > 1 && field[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    f.v[f.n++] = static_cast<uint8_t>(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return f;
}

std::optional<base::IPv4Addr> parseReverse(std::string_view name) {
  auto f = reverseFields(name);
  if (!f || f->n != 4) return std::nullopt;
  return base::IPv4Addr::FromOctets(f->v[3], f->v[2], f->v[1], f->v[0]);
}

ReverseResult Zone::ReverseLookup(std::string_view name) const {
  auto addr = parseReverse(name);
  // A malformed name and an address outside the prefix look the same: inside stays false. The name
  // returned on a hit is a view into ptr's string and lasts only as long as the zone.
  if (!addr || !Prefix.Contains(*addr)) return {};
  auto it = ptr.find(addr->value());
  if (it == ptr.end()) return {{}, false, true};
  return {it->second, true, true};
}

bool Zone::Has(std::string_view name) const { return hasSuffix(name, Domain); }

base::Result<std::shared_ptr<const Zone>> NewZone(std::string_view network_id, std::string_view domain,
                                                  const base::IPv4Prefix& prefix, const std::vector<Member>& members) {
  auto resolver = ResolverFor(prefix);
  if (!resolver) return base::Errorf("network %s: no resolver address in %s", network_id, prefix.String());
  auto z = std::make_shared<Zone>();
  z->NetworkID = std::string(network_id);
  z->Domain = base::ToLowerASCII(domain);
  if (!z->Domain.empty() && z->Domain.back() == '.') z->Domain.pop_back();
  // Only one label directly under the overlay zone: anything wider would let
  // the zone answer for names it does not own.
  std::string under = "." + std::string(kOverlayZone);
  // The strict size test asks for at least one character before the suffix. Comparing that part
  // with its own Label refuses a second dot and characters that Label would change.
  if (z->Domain.size() <= under.size() || !z->Domain.ends_with(under) ||
      Label(z->Domain.substr(0, z->Domain.size() - under.size())) != z->Domain.substr(0, z->Domain.size() - under.size())) {
    return base::Errorf("network %s: domain %s is not under %s", network_id, std::string(domain), kOverlayZone);
  }
  z->Prefix = prefix.Masked();
  z->Resolver = *resolver;
  z->reverse_ = reverseDomainsOf(z->Prefix);

  std::vector<const Member*> sorted;
  for (const auto& m : members) {
    if (!m.Address.IsUnspecified() && z->Prefix.Contains(m.Address)) sorted.push_back(&m);
  }
  // Collisions are settled by NodeID, so reordering members with distinct IDs does not change who
  // gets which name.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->NodeID < b->NodeID; });

  std::vector<std::string> given(sorted.size());
  std::map<std::string, int> count;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Member& m = *sorted[i];
    if (m.Address == z->Resolver) {
      return base::Errorf("network %s: member %s holds the resolver address %s", network_id, m.NodeID,
                          z->Resolver.String());
    }
    std::string name = Label(m.Name);
    if (name.empty()) {
      // A node ID without letters or digits would leave "device-" dangling.
      std::string id = shortLabel(m.NodeID, 6);
      if (!id.empty()) name = "device-" + id;
    }
    // Counting finishes before naming starts, so even the first holder of a shared label is known
    // to collide and does not keep the bare label.
    if (!name.empty()) ++count[name];
    given[i] = std::move(name);
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::string name = std::move(given[i]);
    if (name.empty()) continue;
    if (count[name] > 1) {
      std::string id = shortLabel(sorted[i]->NodeID, 6);
      if (id.empty()) continue;
      // 56 characters, a hyphen and an ID part of up to six make 63, the longest label DNS allows.
      if (name.size() > 56) name.resize(56);
      while (!name.empty() && name.back() == '-') name.pop_back();
      name += "-" + id;
    }
    // The skip leaves out the ptr entry too, so the losing member gets no reverse name that
    // resolves to someone else's address.
    if (z->names.count(name) != 0) continue;  // first entry wins
    z->names.emplace(name, sorted[i]->Address);
    z->ptr.emplace(sorted[i]->Address.value(), name + "." + z->Domain);
  }
  return std::shared_ptr<const Zone>(std::move(z));
}

BuiltZones BuildZones(const std::vector<dataplane::Network>& networks) {
  BuiltZones out;
  std::map<std::string, std::string, std::less<>> owner;  // domain -> network ID
  for (size_t i = 0; i < networks.size(); ++i) {
    const auto& n = networks[i];
    auto z = NewZone(n.NetworkID, n.Domain, n.Prefix, n.Members);
    if (!z.ok()) {
      out.errors.push_back(z.error());
      out.error_from.push_back(i);
      continue;
    }
    // The domains compared here are already in lower case and without a final dot. A network that
    // failed above does not claim its domain.
    auto [it, fresh] = owner.emplace((*z)->Domain, n.NetworkID);
    if (!fresh) {
      out.errors.push_back(
          base::Errorf("network %s: domain %s already names network %s", n.NetworkID, (*z)->Domain, it->second));
      out.error_from.push_back(i);
      continue;
    }
    out.zones.push_back(*z);
    out.zone_from.push_back(i);
  }
  return out;
}

}  // namespace cwent::dns
