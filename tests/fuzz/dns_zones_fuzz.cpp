// The overlay zones built from the control's records (network IDs, domains,
// prefixes, member node IDs, names and addresses): every network gets a
// zone or an error, for the reasons the rules give; every name is one DNS
// label for an address of a member inside the prefix, the reverse names
// agree with it, every member with a name can be found under it, and the
// responder answers each name and reverse name with what the zone holds.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns/names.h"
#include "dns/resolver.h"
#include "dns/wire_for_test.h"
#include "dns/zone.h"
#include "fuzz_util.h"

namespace {

using namespace cwent;
using base::IPv4Addr;
using base::IPv4Prefix;

bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (size_t i = 0; i < l.size(); ++i) {
    const char c = l[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (c == '-' && l[i - 1] == '-') return false;
  }
  return true;
}

// The domain a zone takes, or "" when the text is not one label directly
// under the overlay zone.
std::string ZoneDomain(std::string_view text) {
  std::string d;
  for (char c : text) d += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (!d.empty() && d.back() == '.') d.pop_back();
  const std::string under = ".cwent.internal";
  if (!d.ends_with(under) || !ValidLabel(std::string_view(d).substr(0, d.size() - under.size()))) return "";
  return d;
}

std::string Text(FuzzedDataProvider& in, size_t max) {
  static const char* const kWords[] = {"", "Laptop", "laptop", "Anna's Phone", "anna-s-phone", "build-01",
                                       "Büro PC", "--", "a.b", "x"};
  if (in.ConsumeBool()) return kWords[in.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)];
  return in.ConsumeRandomLengthString(max);
}

IPv4Addr Inside(const IPv4Prefix& p, uint32_t r) {
  const uint32_t mask = p.Mask().value();
  return IPv4Addr((p.addr().value() & mask) | (r & ~mask));
}

std::vector<std::string> Answer(const dns::Resolver& r, const std::string& name, uint16_t type) {
  auto reply = r.answer(dns::testing::query(name, type));
  CWENT_FUZZ_CHECK(reply.has_value());
  dns::testing::Decoded d = dns::testing::decode(*reply);
  CWENT_FUZZ_CHECK(d.ok && d.rcode() == 0 && d.aa());
  return d.answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<dataplane::Network> nets;
  for (int i = in.ConsumeIntegralInRange(1, 4); i > 0; --i) {
    dataplane::Network n;
    n.NetworkID = Text(in, 16);
    const std::string domain = in.ConsumeBool() ? "Home.cwent.internal." : Text(in, 40);
    n.Domain = in.ConsumeIntegralInRange(0, 3) ? dns::DomainFor(n.NetworkID, domain) : domain;
    n.Prefix = IPv4Prefix(IPv4Addr(in.ConsumeIntegral<uint32_t>()), in.ConsumeIntegralInRange(0, 33));
    for (int k = in.ConsumeIntegralInRange(0, 8); k > 0; --k) {
      dataplane::Member m;
      m.NodeID = Text(in, 12);
      m.Name = in.ConsumeIntegralInRange(0, 7) ? Text(in, 70) : std::string(in.ConsumeIntegralInRange(60, 70), 'n');
      const uint32_t r = in.ConsumeIntegral<uint32_t>();
      switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
          m.Address = IPv4Addr(r);
          break;
        case 1:  // the resolver's address
          m.Address = IPv4Addr(n.Prefix.Masked().addr().value() + 1);
          break;
        case 2:  // another member's
          m.Address = n.Members.empty() ? IPv4Addr() : n.Members[r % n.Members.size()].Address;
          break;
        default:
          m.Address = n.Prefix.IsValid() ? Inside(n.Prefix, r) : IPv4Addr(r);
      }
      n.Members.push_back(std::move(m));
    }
    nets.push_back(std::move(n));
  }

  const dns::BuiltZones built = dns::BuildZones(nets);
  CWENT_FUZZ_CHECK(built.zones.size() == built.zone_from.size() && built.errors.size() == built.error_from.size());
  CWENT_FUZZ_CHECK(built.zones.size() + built.errors.size() == nets.size());
  std::set<size_t> seen;
  std::set<std::string> domains;
  size_t zi = 0, ei = 0;
  for (size_t i = 0; i < nets.size(); ++i) {
    const dataplane::Network& n = nets[i];
    const std::string domain = ZoneDomain(n.Domain);
    bool holds_resolver = false;
    const IPv4Prefix masked = n.Prefix.Masked();
    const IPv4Addr resolver(masked.addr().value() + 1);
    for (const auto& m : n.Members) {
      holds_resolver = holds_resolver || (!m.Address.IsUnspecified() && masked.Contains(m.Address) && m.Address == resolver);
    }
    const bool fails = !n.Prefix.IsValid() || n.Prefix.bits() > 30 || domain.empty() || holds_resolver ||
                       domains.count(domain);
    if (fails) {
      CWENT_FUZZ_CHECK(ei < built.errors.size() && built.error_from[ei] == i);
      ++ei;
      continue;
    }
    CWENT_FUZZ_CHECK(zi < built.zones.size() && built.zone_from[zi] == i);
    const dns::Zone& z = *built.zones[zi++];
    domains.insert(domain);
    CWENT_FUZZ_CHECK(z.NetworkID == n.NetworkID && z.Domain == domain && z.Prefix == masked && z.Resolver == resolver);

    // Names: labels for addresses of members inside the prefix.
    for (const auto& [label, addr] : z.names) {
      CWENT_FUZZ_CHECK(ValidLabel(label));
      CWENT_FUZZ_CHECK(masked.Contains(addr) && addr != resolver && !addr.IsUnspecified());
      bool member = false;
      for (const auto& m : n.Members) member = member || m.Address == addr;
      CWENT_FUZZ_CHECK(member);
      auto p = z.ptr.find(addr.value());
      CWENT_FUZZ_CHECK(p != z.ptr.end());
    }
    for (const auto& [addr, full] : z.ptr) {
      CWENT_FUZZ_CHECK(full.size() > z.Domain.size() + 1 && full.ends_with("." + z.Domain));
      auto it = z.names.find(std::string_view(full).substr(0, full.size() - z.Domain.size() - 1));
      CWENT_FUZZ_CHECK(it != z.names.end() && it->second.value() == addr);
      auto rev = z.ReverseLookup(dns::reverseName(IPv4Addr(addr), 4));
      CWENT_FUZZ_CHECK(rev.found && rev.inside && rev.name == full);
    }

    // Every member inside with a name is found under it: its name's label
    // (else "device-" and its ID's), with its ID's when the label is shared.
    std::map<std::string, int> count;
    std::vector<std::pair<const dataplane::Member*, std::string>> named;
    for (const auto& m : n.Members) {
      if (m.Address.IsUnspecified() || !masked.Contains(m.Address)) continue;
      std::string base = dns::Label(m.Name);
      if (base.empty() && !dns::shortLabel(m.NodeID, 6).empty()) base = "device-" + dns::shortLabel(m.NodeID, 6);
      if (base.empty()) continue;
      ++count[base];
      named.emplace_back(&m, base);
    }
    for (auto& [m, name] : named) {
      if (count[name] > 1) {
        const std::string id = dns::shortLabel(m->NodeID, 6);
        if (id.empty()) continue;
        name.resize(std::min<size_t>(name.size(), 56));
        while (name.back() == '-') name.pop_back();
        name += "-" + id;
      }
      CWENT_FUZZ_CHECK(ValidLabel(name) && z.names.count(name) == 1);
    }

    // The reverse domains cover the prefix from /8 on.
    const auto& rev = z.ReverseDomains();
    CWENT_FUZZ_CHECK(rev.empty() == (masked.bits() < 8));
    for (const auto& [label, addr] : z.names) {
      if (rev.empty()) break;
      const std::string r = dns::reverseName(addr, 4);
      bool covered = false;
      for (const auto& d : rev) covered = covered || r.ends_with("." + d);
      CWENT_FUZZ_CHECK(covered);
    }
  }
  CWENT_FUZZ_CHECK(zi == built.zones.size() && ei == built.errors.size());

  // The responder answers from the zones.
  auto resolver = dns::NewResolver();
  resolver->SetZones(built.zones);
  size_t asked = 0;
  for (const auto& z : built.zones) {
    for (const auto& [label, addr] : z->names) {
      if (++asked > 16) break;
      const std::string name = label + "." + z->Domain;
      CWENT_FUZZ_CHECK(Answer(*resolver, name, 1) ==
                       std::vector<std::string>{name + ". 30 IN A " + addr.String()});
      // Networks of one node never overlap; where these do, which zone
      // answers a reverse name is not for this check.
      int holders = 0;
      for (const auto& other : built.zones) holders += other->Prefix.Contains(addr);
      // Below /8 a zone claims no reverse names at all.
      if (holders != 1 || z->ReverseDomains().empty()) continue;
      const std::string full = z->ptr.at(addr.value());
      const std::string rev = dns::reverseName(addr, 4);
      CWENT_FUZZ_CHECK(Answer(*resolver, rev, 12) == std::vector<std::string>{rev + ". 30 IN PTR " + full + "."});
    }
  }
  return 0;
}
