// The multiplexer's ownership filters: a table of networks (addresses,
// prefixes, LAN routes wanted through the network and this node's own LAN
// prefixes), changed a few times, then a batch of raw packets written out of
// the tunnel and the same batch read from one network's adapter. No packet
// crosses networks, and where each goes matches a simple model of the rules.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "fuzz_util.h"
#include "tunmux/fake_tun_for_test.h"
#include "tunmux/mux.h"

namespace {

using namespace cwent;
using base::IPv4Addr;
using base::IPv4Prefix;
using tunmux::Pkt;

constexpr size_t kOff = tunmux::Mux::kReadOffset;
constexpr uint8_t kTag = 0xa5;
constexpr uint8_t kSentinelIndex = 0xff;

// One attached network as the model sees it.
struct Net {
  IPv4Addr self;
  IPv4Prefix prefix;  // masked
  std::vector<IPv4Prefix> want, local;
  std::shared_ptr<tunmux::FakeTun> tun;
  // Derived from the whole table.
  std::vector<IPv4Prefix> remote, refused, poison;
};

// Reads the sentinel's packets back: it owns 198.18.0.0/24 and no generated
// route reaches into it, so its own packet always enters the tunnel.
const IPv4Prefix kSentinelPrefix = *IPv4Prefix::Parse("198.18.0.0/24");
const char* const kSentinelID = "~sentinel";

bool In(const std::vector<IPv4Prefix>& list, IPv4Addr a) {
  for (const auto& p : list) {
    if (p.Contains(a)) return true;
  }
  return false;
}

void Derive(std::map<std::string, Net>& nets) {
  for (auto& [id, n] : nets) {
    n.remote.clear();
    n.refused.clear();
    n.poison.clear();
    for (const auto& r : n.want) {
      bool clash = false;
      for (const auto& [other, m] : nets) {
        clash = clash || (other != id && r.Overlaps(m.prefix));
        // A route an earlier network (by ID) accepted stays that network's.
        if (other < id) {
          for (const auto& taken : m.remote) clash = clash || r.Overlaps(taken);
        }
      }
      (clash ? n.refused : n.remote).push_back(r);
    }
  }
  for (auto& [id, n] : nets) {
    for (const auto& [other, m] : nets) {
      if (other != id) n.poison.insert(n.poison.end(), m.refused.begin(), m.refused.end());
    }
  }
}

bool OwnsOut(const Net& n, IPv4Addr src, IPv4Addr dst) {
  return (src == n.self || In(n.local, src)) && (n.prefix.Contains(dst) || In(n.remote, dst)) && !In(n.poison, dst);
}

bool OwnsIn(const Net& n, IPv4Addr src) {
  return ((n.prefix.Contains(src) && src != n.self) || In(n.remote, src)) && !In(n.poison, src);
}

// The network a packet out of the tunnel goes to: the one whose address it is
// for, else the first (by ID) that routes the destination as its own LAN.
const Net* InboundOwner(const std::map<std::string, Net>& nets, IPv4Addr src, IPv4Addr dst) {
  const Net* owner = nullptr;
  for (const auto& [id, n] : nets) {
    if (n.self == dst) owner = &n;
  }
  if (!owner) {
    for (const auto& [id, n] : nets) {
      if (In(n.local, dst) && OwnsIn(n, src)) {
        owner = &n;
        break;
      }
    }
  }
  return owner && OwnsIn(*owner, src) ? owner : nullptr;
}

std::optional<std::pair<IPv4Addr, IPv4Addr>> Addresses(const Pkt& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  auto at = [&](size_t i) { return IPv4Addr::FromOctets(p[i], p[i + 1], p[i + 2], p[i + 3]); };
  return std::make_pair(at(12), at(16));
}

IPv4Prefix Prefix(FuzzedDataProvider& in) {
  const uint32_t a = in.ConsumeIntegral<uint32_t>();
  const int bits = in.ConsumeIntegralInRange(1, 32);
  return IPv4Prefix(IPv4Addr(a), bits);
}

// An address the table makes interesting more often than not.
IPv4Addr Pick(FuzzedDataProvider& in, const std::map<std::string, Net>& nets) {
  std::vector<const Net*> list;
  for (const auto& [id, n] : nets) list.push_back(&n);
  const Net& n = *list[in.ConsumeIntegralInRange<size_t>(0, list.size() - 1)];
  const uint32_t r = in.ConsumeIntegral<uint32_t>();
  auto inside = [&](const IPv4Prefix& p) {
    const uint32_t mask = p.Mask().value();
    return IPv4Addr((p.addr().value() & mask) | (r & ~mask));
  };
  auto from = [&](const std::vector<IPv4Prefix>& l) { return l.empty() ? n.self : inside(l[r % l.size()]); };
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return n.self;
    case 1:
      return inside(n.prefix);
    case 2:
      return from(n.want);
    case 3:
      return from(n.local);
    case 4:  // the network's first or last address
      return IPv4Addr(r & 1 ? n.prefix.addr().value() : n.prefix.addr().value() | ~n.prefix.Mask().value());
    default:
      return IPv4Addr(r);
  }
}

std::vector<std::string> Texts(const std::vector<IPv4Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.String());
  return out;
}

std::vector<uint8_t> Indexes(const std::vector<Pkt>& written) {
  std::vector<uint8_t> out;
  for (const Pkt& p : written) {
    CWENT_FUZZ_CHECK(p.size() >= 2 && p[p.size() - 2] == kTag);
    out.push_back(p.back());
  }
  return out;
}

void WaitIdle(tunmux::FakeTun& t) {
  while (!t.WaitIdle()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tunmux::Mux mux("mux", 1420);
  std::map<std::string, Net> nets;

  auto add = [&](const std::string& id, const IPv4Prefix& addr) {
    auto tun = std::make_shared<tunmux::FakeTun>();
    bool clash = false;
    for (const auto& [other, n] : nets) clash = clash || n.prefix.Overlaps(addr.Masked());
    base::Error err = mux.Add(id, tun, addr.String());
    CWENT_FUZZ_CHECK(err.ok() == !clash);
    if (err) return;
    nets[id] = Net{addr.addr(), addr.Masked(), {}, {}, tun, {}, {}, {}};
  };
  add(kSentinelID, *IPv4Prefix::Parse("198.18.0.1/24"));
  CWENT_FUZZ_CHECK(nets.size() == 1);

  const int count = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < count; ++i) add("n" + std::to_string(i), Prefix(in));

  // Changes: routes, a new address, a network leaving.
  const int changes = in.ConsumeIntegralInRange(0, 6);
  for (int c = 0; c < changes && nets.size() > 1; ++c) {
    // The sentinel sorts last and stays.
    auto it = std::next(nets.begin(), in.ConsumeIntegralInRange<ptrdiff_t>(0, nets.size() - 2));
    const std::string id = it->first;
    Net& n = it->second;
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        IPv4Prefix addr = Prefix(in);
        bool clash = false;
        for (const auto& [other, m] : nets) clash = clash || (other != id && m.prefix.Overlaps(addr.Masked()));
        base::Error err = mux.Readdress(id, addr.String());
        CWENT_FUZZ_CHECK(err.ok() == !clash);
        if (!clash) n.self = addr.addr(), n.prefix = addr.Masked();
        break;
      }
      case 1:
        CWENT_FUZZ_CHECK(mux.Remove(id).ok());
        nets.erase(it);
        break;
      default: {
        std::vector<IPv4Prefix> want, local;
        for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k) {
          IPv4Prefix p = Prefix(in);
          if (!p.Overlaps(kSentinelPrefix)) want.push_back(p);
        }
        for (int k = in.ConsumeIntegralInRange(0, 2); k > 0; --k) local.push_back(Prefix(in));
        CWENT_FUZZ_CHECK(mux.SetRoutes(id, Texts(want), Texts(local)).ok());
        n.want.clear();
        n.local.clear();
        for (const auto& p : want) n.want.push_back(p.Masked());
        for (const auto& p : local) n.local.push_back(p.Masked());
      }
    }
  }
  Derive(nets);

  // The batch: IPv4 headers (some cut short or of another version), each
  // ending in a tag and its index.
  std::vector<Pkt> batch;
  const int packets = in.ConsumeIntegralInRange(1, 32);
  for (int i = 0; i < packets; ++i) {
    IPv4Addr src = Pick(in, nets), dst = Pick(in, nets);
    Pkt p = tunmux::IPv4(src.String().c_str(), dst.String().c_str(), 0, 0);
    if (in.ConsumeIntegralInRange(0, 7) == 0) p[0] = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeIntegralInRange(0, 7) == 0) p.resize(in.ConsumeIntegralInRange<size_t>(0, 19));
    p.push_back(kTag);
    p.push_back(static_cast<uint8_t>(i));
    batch.push_back(std::move(p));
  }

  // Out of the tunnel.
  {
    std::vector<Pkt> framed;
    for (const Pkt& p : batch) {
      Pkt f(kOff, 0xee);
      f.insert(f.end(), p.begin(), p.end());
      framed.push_back(std::move(f));
    }
    std::vector<std::span<uint8_t>> bufs;
    for (Pkt& f : framed) bufs.emplace_back(f);
    auto w = mux.Write(bufs, kOff);
    CWENT_FUZZ_CHECK(w.ok() && *w == static_cast<int>(bufs.size()));
    std::map<const Net*, std::vector<uint8_t>> want;
    for (const Pkt& p : batch) {
      auto a = Addresses(p);
      const Net* owner = a ? InboundOwner(nets, a->first, a->second) : nullptr;
      if (owner) want[owner].push_back(p.back());
    }
    for (const auto& [id, n] : nets) {
      const std::vector<uint8_t> got = Indexes(n.tun->Written());
      CWENT_FUZZ_CHECK(got == want[&n]);
      for (uint8_t i : got) {
        const auto [src, dst] = *Addresses(batch[i]);
        CWENT_FUZZ_CHECK(dst == n.self || In(n.local, dst));
        for (const auto& [other, m] : nets) {
          if (other == id) continue;
          CWENT_FUZZ_CHECK(!m.prefix.Contains(src) && !In(m.refused, src));
        }
      }
    }
  }

  // Into the tunnel from one network's adapter; the sentinel's packet, fed
  // after the batch was filtered, marks the end of what was let through.
  {
    auto it = std::next(nets.begin(), in.ConsumeIntegralInRange<ptrdiff_t>(0, nets.size() - 1));
    const Net& from = it->second;
    const Net& sentinel = nets.at(kSentinelID);
    std::vector<uint8_t> want;
    WaitIdle(*from.tun);
    for (const Pkt& p : batch) {
      auto a = Addresses(p);
      if (a && OwnsOut(from, a->first, a->second)) want.push_back(p.back());
      from.tun->Feed(p);
    }
    WaitIdle(*from.tun);
    Pkt mark = tunmux::IPv4("198.18.0.1", "198.18.0.2", 0, 0);
    mark.push_back(kTag);
    mark.push_back(kSentinelIndex);
    WaitIdle(*sentinel.tun);
    sentinel.tun->Feed(mark);

    std::vector<uint8_t> got;
    std::vector<Pkt> store(tunmux::Mux::kBatchSize, Pkt(kOff + 256));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(bufs.size());
    bool done = false;
    while (!done) {
      auto r = mux.Read(bufs, sizes, kOff);
      CWENT_FUZZ_CHECK(r.ok());
      for (int i = 0; i < *r; ++i) {
        Pkt p(store[i].begin() + kOff, store[i].begin() + kOff + sizes[i]);
        CWENT_FUZZ_CHECK(!done && p.size() >= 2 && p[p.size() - 2] == kTag);
        if (p.back() == kSentinelIndex) {
          done = true;
          continue;
        }
        CWENT_FUZZ_CHECK(p.back() < batch.size() && p == batch[p.back()]);
        got.push_back(p.back());
      }
    }
    CWENT_FUZZ_CHECK(got == want);
    for (uint8_t i : got) {
      const auto [src, dst] = *Addresses(batch[i]);
      CWENT_FUZZ_CHECK(src == from.self || In(from.local, src));
      for (const auto& [other, m] : nets) {
        if (&m == &from) continue;
        CWENT_FUZZ_CHECK(!m.prefix.Contains(dst) && !In(m.refused, dst));
      }
    }
  }
  mux.Close();
  return 0;
}
