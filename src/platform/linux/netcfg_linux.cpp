// The adapter configuration over rtnetlink: one netlink socket per call, made
// in the calling thread's network namespace, and no process per route.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/ipv4.h"
#include "platform/linux/fd_util.h"
#include "platform/netcfg.h"
#include "platform/netif.h"
#include "platform/sockaddr.h"

namespace cwent::platform {
namespace {

using linux_internal::ErrnoError;

constexpr size_t kMaxIfaceName = IFNAMSIZ - 1;  // 15 bytes

// One request message: the netlink header, the fixed body and attributes.
class NlRequest {
 public:
  NlRequest(uint16_t type, uint16_t flags, const void* body, size_t len) : buf_(NLMSG_SPACE(len)) {
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    hdr()->nlmsg_len = NLMSG_LENGTH(len);
    memcpy(NLMSG_DATA(hdr()), body, len);
  }

  void Attr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_LENGTH(len));
  }
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof(v)); }
  // An IPv4 address in network order.
  void AttrAddr(uint16_t type, base::IPv4Addr a) { AttrU32(type, htonl(a.value())); }

  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

 private:
  // Heap storage is aligned for nlmsghdr whatever its size.
  std::vector<char> buf_;
};

// An rtnetlink socket of the calling thread's network namespace.
class RouteSocket {
 public:
  RouteSocket() = default;
  ~RouteSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  base::Error Open() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return ErrnoError("open rtnetlink socket", errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return ErrnoError("bind rtnetlink socket", errno);
    // Acknowledgements of failures need not carry the whole request back.
    int one = 1;
    setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
    return {};
  }

  // Sends req and waits for its acknowledgement; *kernel_errno is 0 or the
  // errno the kernel answered with. The error is for the socket itself.
  base::Error Call(NlRequest& req, int* kernel_errno) {
    req.hdr()->nlmsg_flags |= NLM_F_ACK;
    if (auto err = send(req)) return err;
    return receive([](const nlmsghdr&) {}, kernel_errno);
  }

  // Sends a dump request and hands every answer to each.
  base::Error Dump(NlRequest& req, const std::function<void(const nlmsghdr&)>& each, int* kernel_errno) {
    req.hdr()->nlmsg_flags |= NLM_F_DUMP;
    if (auto err = send(req)) return err;
    return receive(each, kernel_errno);
  }

 private:
  base::Error send(NlRequest& req) {
    req.hdr()->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = sendto(fd_, req.hdr(), req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
      if (n >= 0) return {};
      if (errno != EINTR) return ErrnoError("send rtnetlink request", errno);
    }
  }

  // Reads to the end of the current request: its acknowledgement, or the end
  // of its dump. Answers to earlier requests are skipped.
  base::Error receive(const std::function<void(const nlmsghdr&)>& each, int* kernel_errno) {
    *kernel_errno = 0;
    std::vector<uint32_t> buf(64 * 1024 / sizeof(uint32_t));
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size() * sizeof(uint32_t), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read rtnetlink answer", errno);
      }
      if (n == 0) return base::Error::New("read rtnetlink answer: socket closed");
      int len = static_cast<int>(n);
      // NLMSG_OK, without its comparison of a signed length with the
      // unsigned header field (which clang refuses).
      auto fits = [](const nlmsghdr* h, int left) {
        return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
               h->nlmsg_len <= static_cast<unsigned>(left);
      };
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); fits(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Error::New("read rtnetlink answer: short error");
          *kernel_errno = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
          return {};
        }
        if (h->nlmsg_type == NLMSG_DONE) {
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) *kernel_errno = -*static_cast<const int*>(NLMSG_DATA(h));
          return {};
        }
        each(*h);
      }
    }
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The interface index of name in this thread's namespace, 0 when there is none.
unsigned ifaceIndex(const std::string& name) {
  if (name.empty() || name.size() > kMaxIfaceName) return 0;
  return if_nametoindex(name.c_str());
}

base::Error noSuchInterface(const std::string& name) {
  return base::Errorf("interface %s: no such network interface", name);
}

struct IfaceAddr {
  int index = 0;
  base::IPv4Addr local;
  base::IPv4Addr address;  // the peer address of a point-to-point link, else local
  int bits = 0;
};

base::Result<std::vector<IfaceAddr>> listIPv4Addrs(RouteSocket& nl) {
  ifaddrmsg body{};
  body.ifa_family = AF_INET;
  NlRequest req(RTM_GETADDR, 0, &body, sizeof(body));
  std::vector<IfaceAddr> out;
  int kerr = 0;
  auto err = nl.Dump(
      req,
      [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
        if (ifa->ifa_family != AF_INET) return;
        IfaceAddr a;
        a.index = static_cast<int>(ifa->ifa_index);
        a.bits = ifa->ifa_prefixlen;
        bool have_local = false, have_address = false;
        int alen = static_cast<int>(IFA_PAYLOAD(&h));
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen)) {
          if (RTA_PAYLOAD(rta) != 4) continue;
          uint32_t v;
          memcpy(&v, RTA_DATA(rta), 4);
          if (rta->rta_type == IFA_LOCAL) {
            a.local = base::IPv4Addr(ntohl(v));
            have_local = true;
          } else if (rta->rta_type == IFA_ADDRESS) {
            a.address = base::IPv4Addr(ntohl(v));
            have_address = true;
          }
        }
        if (!have_local && !have_address) return;
        if (!have_local) a.local = a.address;
        if (!have_address) a.address = a.local;
        out.push_back(a);
      },
      &kerr);
  if (err) return err;
  if (kerr != 0) return ErrnoError("list IPv4 addresses", kerr);
  return out;
}

// RTM_NEWADDR / RTM_DELADDR of one IPv4 address on an interface.
NlRequest addrRequest(uint16_t type, uint16_t flags, unsigned index, const IfaceAddr& a) {
  ifaddrmsg body{};
  body.ifa_family = AF_INET;
  body.ifa_prefixlen = static_cast<uint8_t>(a.bits);
  body.ifa_scope = RT_SCOPE_UNIVERSE;
  body.ifa_index = index;
  NlRequest req(type, flags, &body, sizeof(body));
  req.AttrAddr(IFA_LOCAL, a.local);
  req.AttrAddr(IFA_ADDRESS, a.address);
  return req;
}

// The on-link route of the masked prefix through the interface.
NlRequest routeRequest(uint16_t type, uint16_t flags, unsigned index, const base::IPv4Prefix& p, int metric = 0) {
  rtmsg body{};
  body.rtm_family = AF_INET;
  body.rtm_dst_len = static_cast<uint8_t>(p.bits());
  body.rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    body.rtm_protocol = RTPROT_BOOT;
    body.rtm_scope = RT_SCOPE_LINK;
    body.rtm_type = RTN_UNICAST;
  } else {
    // Deletion matches any protocol and scope of the route through this interface.
    body.rtm_scope = RT_SCOPE_NOWHERE;
  }
  NlRequest req(type, flags, &body, sizeof(body));
  req.AttrAddr(RTA_DST, p.Masked().addr());
  req.AttrU32(RTA_OIF, index);
  if (metric > 0) req.AttrU32(RTA_PRIORITY, static_cast<uint32_t>(metric));
  return req;
}

}  // namespace

base::Error ConfigureIPv4(const std::string& name, const std::string& address, int mtu) {
  auto addr = base::IPv4Addr::Parse(address);
  if (!addr.ok()) return base::Errorf("invalid IPv4 address %q", address);
  unsigned index = ifaceIndex(name);
  if (index == 0) return noSuchInterface(name);
  RouteSocket nl;
  if (auto err = nl.Open()) return err;

  // The link first, as the interface row comes before the address elsewhere.
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index);
  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  NlRequest req(RTM_NEWLINK, 0, &link, sizeof(link));
  if (mtu > 0) req.AttrU32(IFLA_MTU, static_cast<uint32_t>(mtu));
  int kerr = 0;
  base::Error err = nl.Call(req, &kerr);
  if (!err && kerr != 0) err = ErrnoError("set link", kerr);
  if (err) return base::Errorf("configure %s (MTU %d): %w", name, mtu, err);

  auto listed = listIPv4Addrs(nl);
  if (!listed.ok()) return base::Errorf("assign %s to %s: %w", address, name, listed.error());
  // Linux lets two interfaces hold one address; the adapters must not.
  bool have = false;
  for (const auto& a : *listed) {
    if (a.local != *addr) continue;
    if (a.index != static_cast<int>(index)) {
      char other[IF_NAMESIZE] = {};
      if (if_indextoname(static_cast<unsigned>(a.index), other) == nullptr) snprintf(other, sizeof(other), "%d", a.index);
      return base::Errorf("assign %s to %s: the address is already used by another interface: %w", address, name,
                          base::Errorf("%s holds %s", std::string(other), address));
    }
    have = have || (a.bits == 32 && a.address == a.local);
  }
  // Add before removing the others: an interface left without any IPv4
  // address loses every route through it.
  IfaceAddr want{static_cast<int>(index), *addr, *addr, 32};
  if (!have) {
    auto add = addrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, want);
    err = nl.Call(add, &kerr);
    if (!err && kerr != 0) err = ErrnoError("add address", kerr);
    if (err) return base::Errorf("assign %s to %s: %w", address, name, err);
  }
  for (const auto& a : *listed) {
    if (a.index != static_cast<int>(index)) continue;
    if (a.local == want.local && a.bits == want.bits && a.address == want.address) continue;
    auto del = addrRequest(RTM_DELADDR, 0, index, a);
    err = nl.Call(del, &kerr);
    // A secondary address goes with its primary: gone already is fine.
    if (!err && kerr != 0 && kerr != EADDRNOTAVAIL && kerr != ESRCH) {
      err = ErrnoError(base::Sprintf("remove address %s/%d", a.local.String(), a.bits), kerr);
    }
    if (err) return base::Errorf("assign %s to %s: %w", address, name, err);
  }
  return {};
}

base::Error AddRoute(const std::string& name, const std::string& prefix) { return AddRouteMetric(name, prefix, 0); }

base::Error AddRouteMetric(const std::string& name, const std::string& prefix, int metric) {
  auto p = base::IPv4Prefix::Parse(prefix);
  if (!p.ok()) return p.error();
  unsigned index = ifaceIndex(name);
  if (index == 0) return base::Errorf("route %s via %s: %w", prefix, name, noSuchInterface(name));
  RouteSocket nl;
  base::Error err = nl.Open();
  int kerr = 0;
  if (!err) {
    // Without NLM_F_EXCL or NLM_F_REPLACE: the same route again answers
    // EEXIST, and a route of another interface for this prefix stays beside ours.
    auto req = routeRequest(RTM_NEWROUTE, NLM_F_CREATE, index, *p, metric);
    err = nl.Call(req, &kerr);
  }
  if (!err && kerr != 0 && kerr != EEXIST) err = ErrnoError("add route", kerr);
  if (err) return base::Errorf("route %s via %s: %w", prefix, name, err);
  return {};
}

base::Error DelRoute(const std::string& name, const std::string& prefix) { return DelRouteMetric(name, prefix, 0); }

base::Error DelRouteMetric(const std::string& name, const std::string& prefix, int metric) {
  auto p = base::IPv4Prefix::Parse(prefix);
  if (!p.ok()) return p.error();
  unsigned index = ifaceIndex(name);
  if (index == 0) return {};
  RouteSocket nl;
  base::Error err = nl.Open();
  int kerr = 0;
  if (!err) {
    // Metric 0 matches a route of any metric.
    auto req = routeRequest(RTM_DELROUTE, 0, index, *p, metric);
    err = nl.Call(req, &kerr);
  }
  if (!err && kerr != 0 && kerr != ESRCH && kerr != ENOENT && kerr != ENODEV) err = ErrnoError("delete route", kerr);
  if (err) return base::Errorf("unroute %s via %s: %w", prefix, name, err);
  return {};
}

base::Result<std::vector<AdapterRoute>> AdapterRoutes(const std::string& name) {
  unsigned index = ifaceIndex(name);
  if (index == 0) return std::vector<AdapterRoute>{};
  RouteSocket nl;
  if (auto err = nl.Open()) return err;
  rtmsg body{};
  body.rtm_family = AF_INET;
  NlRequest req(RTM_GETROUTE, 0, &body, sizeof(body));
  std::vector<AdapterRoute> out;
  int kerr = 0;
  auto err = nl.Dump(
      req,
      [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
        if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
        uint32_t table = rt->rtm_table, oif = 0, dst = 0, prio = 0;
        int alen = static_cast<int>(RTM_PAYLOAD(&h));
        for (auto* rta = RTM_RTA(rt); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen)) {
          if (RTA_PAYLOAD(rta) != 4) continue;
          uint32_t v;
          memcpy(&v, RTA_DATA(rta), 4);
          if (rta->rta_type == RTA_TABLE) table = v;
          if (rta->rta_type == RTA_OIF) oif = v;
          if (rta->rta_type == RTA_DST) dst = ntohl(v);
          if (rta->rta_type == RTA_PRIORITY) prio = v;
        }
        if (table != RT_TABLE_MAIN || oif != index) return;
        out.push_back({base::IPv4Prefix(base::IPv4Addr(dst), rt->rtm_dst_len), static_cast<int>(prio)});
      },
      &kerr);
  if (err) return base::Errorf("routes via %s: %w", name, err);
  if (kerr != 0) return base::Errorf("routes via %s: %w", name, ErrnoError("list routes", kerr));
  return out;
}

base::Result<base::IPv4Addr> RouteSource(const std::string& address) {
  // The overlay and its candidates are IPv4; an IPv4-mapped text counts as its IPv4 address.
  std::optional<base::IPv4Addr> target = sockaddr_internal::ParseV4OrMapped(address);
  if (!target) return base::Errorf("invalid IPv4 address %q", address);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoError("socket", errno);
  sockaddr_in to = sockaddr_internal::SockAddr4(*target, 9);
  // Connecting a UDP socket sends nothing: the kernel only picks the route and its source.
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    auto err = ErrnoError(base::Sprintf("dial udp %s:9", target->String()), errno);
    close(s);
    return err;
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  int rc = getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  int saved = errno;
  close(s);
  if (rc != 0) return ErrnoError("local address", saved);
  return sockaddr_internal::AddrOf(local);
}

base::Result<std::string> AdapterName(const std::string& base_name, int index) {
  if (base_name.empty()) return base::Error::New("adapter name is empty");
  if (index < 0) return base::Errorf("adapter index %d is negative", index);
  if (index == std::numeric_limits<int>::max()) return base::Errorf("adapter index %d is too large", index);
  std::string name = index == 0 ? base_name : base::Sprintf("%s-%d", base_name, index + 1);
  if (name.size() > kMaxIfaceName) {
    return base::Errorf("adapter name %q is longer than %d bytes", name, static_cast<int>(kMaxIfaceName));
  }
  return name;
}

}  // namespace cwent::platform
