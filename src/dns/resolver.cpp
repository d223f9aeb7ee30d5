#include "dns/resolver.h"

#include <string_view>

#include "dns/message.h"
#include "dns/names.h"

namespace cwent::dns {
namespace {

// What the reply holds; the names it refers to live in the zones or the query.
struct Plan {
  enum class Answer { kNone, kA, kPTR, kSOA };
  uint16_t rcode = kRcodeNoError;
  bool aa = false;
  bool question = false;
  Answer answer = Answer::kNone;
  base::IPv4Addr a;
  std::string_view target;  // of the PTR answer
  std::string_view soa;     // the zone of the SOA answer
  std::string_view auth;    // the zone of the authority SOA; empty for none
};

// label "." base, false when it does not fit in a name.
bool prefixed(std::string_view label, const WireName& base, WireName* out) {
  if (1 + label.size() + base.len > kMaxNameLen) return false;
  out->bytes[0] = static_cast<uint8_t>(label.size());
  std::copy(label.begin(), label.end(), out->bytes.begin() + 1);
  std::copy_n(base.bytes.begin(), base.len, out->bytes.begin() + 1 + static_cast<std::ptrdiff_t>(label.size()));
  out->len = 1 + label.size() + base.len;
  return true;
}

// The zone's SOA record, owned by the zone itself.
bool writeSOA(Builder& b, std::string_view zone) {
  WireName owner, mname, rname;
  if (!WireFromText(zone, &owner) || !prefixed("ns", owner, &mname) || !prefixed("hostmaster", owner, &rname)) {
    return false;
  }
  b.BeginRecord(owner, kTypeSOA, kClassIN, kSOATTL);
  b.WriteName(mname);
  b.WriteName(rname);
  b.U32(1);      // serial
  b.U32(3600);   // refresh
  b.U32(600);    // retry
  b.U32(86400);  // expire
  b.U32(10);     // minimum
  b.EndRecord();
  return true;
}

std::optional<std::vector<uint8_t>> build(const Header& query, const Question& q, const WireName& owner,
                                          const Plan& p, size_t headroom) {
  Builder b(headroom);
  Header h;
  h.id = query.id;
  h.flags = static_cast<uint16_t>(kFlagQR | (query.flags & kOpcodeMask) | (query.flags & kFlagRD) |
                                  (p.aa ? kFlagAA : 0) | p.rcode);
  b.WriteHeader(h);
  uint16_t an = 0, ns = 0;
  if (p.question) {
    b.WriteName(q.name);
    b.U16(q.qtype);
    b.U16(q.qclass);
  }
  switch (p.answer) {
    case Plan::Answer::kNone:
      break;
    case Plan::Answer::kA:
      b.BeginRecord(owner, kTypeA, kClassIN, kRecordTTL);
      b.U32(p.a.value());
      b.EndRecord();
      an = 1;
      break;
    case Plan::Answer::kPTR: {
      WireName target;
      if (!WireFromText(p.target, &target)) return std::nullopt;
      b.BeginRecord(owner, kTypePTR, kClassIN, kRecordTTL);
      b.WriteName(target);
      b.EndRecord();
      an = 1;
      break;
    }
    case Plan::Answer::kSOA:
      if (!writeSOA(b, p.soa)) return std::nullopt;
      an = 1;
      break;
  }
  if (!p.auth.empty()) {
    if (!writeSOA(b, p.auth)) return std::nullopt;
    ns = 1;
  }
  b.SetCounts(p.question ? 1 : 0, an, ns, 0);
  return std::move(b).Finish();
}

// Names under the overlay zone: the first zone that has the name decides.
void forward(const ZoneList& zones, std::string_view name, uint16_t qtype, Plan* p) {
  p->aa = true;
  for (const auto& z : zones) {
    if (!z->Has(name)) continue;
    if (name == z->Domain) {
      if (qtype == kTypeSOA || qtype == kTypeANY) {
        p->answer = Plan::Answer::kSOA;
        p->soa = z->Domain;
      } else {
        p->auth = z->Domain;
      }
      return;
    }
    // A label that held a dot reads as "\046" here and so is never found.
    std::string_view label = name.substr(0, name.size() - z->Domain.size() - 1);
    auto it = z->names.find(label);
    if (it == z->names.end()) {
      p->rcode = kRcodeNXDomain;
      p->auth = z->Domain;
    } else if (qtype == kTypeA || qtype == kTypeANY) {
      p->answer = Plan::Answer::kA;
      p->a = it->second;
    } else {
      p->auth = z->Domain;
    }
    return;
  }
  p->auth = kOverlayZone;
  if (name != kOverlayZone) p->rcode = kRcodeNXDomain;
}

// Names under the zones' reverse domains. An address or a partial name that
// lies outside every matching zone's prefix is refused: the node knows
// nothing about it, even when a wide reverse domain covers it.
void reverse(const ZoneList& zones, std::string_view name, uint16_t qtype, Plan* p) {
  auto fields = reverseFields(name);
  for (const auto& z : zones) {
    for (const auto& d : z->ReverseDomains()) {
      if (!hasSuffix(name, d)) continue;
      if (!fields) {  // not numeric, or more than four fields: no such name
        p->aa = true;
        p->rcode = kRcodeNXDomain;
        p->auth = d;
        return;
      }
      if (fields->n == 4) {
        ReverseResult r = z->ReverseLookup(name);
        if (!r.inside) continue;
        p->aa = true;
        p->auth = d;
        if (!r.found) {
          p->rcode = kRcodeNXDomain;
        } else if (qtype == kTypePTR || qtype == kTypeANY) {
          p->answer = Plan::Answer::kPTR;
          p->target = r.name;
        }
        return;
      }
      // One to three fields: an empty non-terminal when it overlaps the prefix.
      uint32_t v = 0;
      for (int i = 0; i < fields->n; ++i) v |= uint32_t{fields->v[fields->n - 1 - i]} << (24 - 8 * i);
      if (!base::IPv4Prefix(base::IPv4Addr(v), 8 * fields->n).Overlaps(z->Prefix)) continue;
      p->aa = true;
      p->auth = d;
      return;
    }
  }
  p->rcode = kRcodeRefused;
}

}  // namespace

bool IsResolverIn(const ZoneList& zones, base::IPv4Addr addr) {
  for (const auto& z : zones) {
    if (z->Resolver == addr) return true;
  }
  return false;
}

Resolver::Resolver() : zones_(std::make_shared<const ZoneList>()) {}

void Resolver::SetZones(const ZoneList& zones) {
  zones_.store(std::make_shared<const ZoneList>(zones), std::memory_order_release);
}

std::shared_ptr<Resolver> NewResolver() { return std::make_shared<Resolver>(); }

std::optional<std::vector<uint8_t>> Resolver::answer(std::span<const uint8_t> query, size_t headroom) const {
  Header h;
  if (!ParseHeader(query, &h) || (h.flags & kFlagQR)) return std::nullopt;
  Plan p;
  Question q;
  WireName owner;
  if ((h.flags & kOpcodeMask) != 0) {
    p.rcode = kRcodeNotImp;
    return build(h, q, owner, p, headroom);
  }
  if (h.qdcount != 1 || !ParseQuestion(query, &q)) {
    p.rcode = kRcodeFormErr;
    return build(h, q, owner, p, headroom);
  }
  p.question = true;
  if (q.qclass != kClassIN && q.qclass != kClassANY) {
    p.rcode = kRcodeRefused;
    return build(h, q, owner, p, headroom);
  }
  owner = LowerName(q.name);
  std::array<char, kMaxNameText> text_buf;
  std::string_view name(text_buf.data(), NameText(owner, text_buf));
  auto zones = Zones();
  if (hasSuffix(name, kOverlayZone)) {
    forward(*zones, name, q.qtype, &p);
  } else if (name.ends_with(".in-addr.arpa")) {
    reverse(*zones, name, q.qtype, &p);
  } else {
    p.rcode = kRcodeRefused;
  }
  return build(h, q, owner, p, headroom);
}

}  // namespace cwent::dns
