// Winsock and IP Helper forms of the UDP, interface and name-lookup seams.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/netif.h"
#include "platform/udp.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;

base::Error WsaError(std::string_view op, int code = WSAGetLastError()) {
  return base::Errorf("%s: %s", op, ErrorText(static_cast<DWORD>(code)));
}

class WinUdpConn : public UdpConn {
 public:
  WinUdpConn(SOCKET s, base::IPv4Addr addr, uint16_t port) : s_(s), addr_(addr), port_(port) {}
  ~WinUdpConn() override { Close(); }

  uint16_t LocalPort() const override { return port_; }
  base::IPv4Addr LocalAddr() const override { return addr_; }

  base::Error SendTo(std::span<const uint8_t> datagram, base::IPv4Addr ip, uint16_t port) override {
    if (s_ == INVALID_SOCKET) return kErrClosed;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip.value());
    if (sendto(s_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == SOCKET_ERROR) {
      return WsaError("sendto");
    }
    return {};
  }

  base::Result<Received> ReceiveFrom(std::span<uint8_t> buf, std::optional<base::Monotonic> deadline) override {
    if (s_ == INVALID_SOCKET) return kErrClosed;
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        int64_t left = deadline->nanoseconds() - base::Monotonic::Now().nanoseconds();
        if (left <= 0) return kErrTimeout;
        timeout_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
      }
      WSAPOLLFD p{s_, POLLRDNORM, 0};
      int r = WSAPoll(&p, 1, timeout_ms);
      if (r == SOCKET_ERROR) return WsaError("poll");
      if (r == 0) continue;
      sockaddr_in from{};
      int len = sizeof(from);
      int n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &len);
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        // A datagram longer than buf arrives cut, as on Linux.
        if (e == WSAEMSGSIZE) {
          n = static_cast<int>(buf.size());
        } else if (e == WSAECONNRESET || e == WSAEWOULDBLOCK || e == WSAENETRESET) {
          // An ICMP error of an earlier send says nothing about this answer.
          continue;
        } else {
          return WsaError("recvfrom", e);
        }
      }
      Received got;
      got.size = static_cast<size_t>(n);
      got.ip = base::IPv4Addr(ntohl(from.sin_addr.s_addr));
      got.port = ntohs(from.sin_port);
      return got;
    }
  }

  void Close() override {
    if (s_ != INVALID_SOCKET) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }

 private:
  SOCKET s_;
  base::IPv4Addr addr_;
  uint16_t port_;
};

// Every adapter with its unicast addresses, in the system's order.
base::Result<std::vector<char>> Adapters() {
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc == ERROR_NO_DATA) return std::vector<char>();
    if (rc != ERROR_BUFFER_OVERFLOW) return CodeError("list network interfaces", rc);
  }
  return base::Error::New("list network interfaces: the list keeps growing");
}

// The IPv4 address of sa (IPv4-mapped IPv6 made plain); false for others.
bool V4From(const sockaddr* sa, uint32_t* out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    *out = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, kMapped, 12) != 0) return false;
    *out = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<UdpConn>> OpenUdp4(uint16_t port, base::IPv4Addr address) {
  std::string where = base::Sprintf("listen udp4 %s:%d", address.String(), port);
  if (!EnsureWinsock()) return base::Wrap(where, base::Error::New("winsock unavailable"));
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::Wrap(where, WsaError("socket"));
  // A port is ours alone, as on Linux.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address.value());
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    closesocket(s);
    if (e == WSAEADDRINUSE || e == WSAEACCES) return base::Wrap(where, base::Error::New("bind: address already in use"));
    return base::Wrap(where, WsaError("bind", e));
  }
  sockaddr_in local{};
  int len = sizeof(local);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) {
    base::Error err = WsaError("getsockname");
    closesocket(s);
    return base::Wrap(where, err);
  }
  return std::unique_ptr<UdpConn>(
      std::make_unique<WinUdpConn>(s, base::IPv4Addr(ntohl(local.sin_addr.s_addr)), ntohs(local.sin_port)));
}

base::Result<std::vector<HostAddr>> InterfaceAddrs() {
  auto buf = Adapters();
  if (!buf.ok()) return buf.error();
  std::vector<HostAddr> out;
  if (buf->empty()) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      HostAddr h;
      uint32_t v4 = 0;
      if (V4From(sa, &v4)) {
        h.bytes[0] = static_cast<uint8_t>(v4 >> 24);
        h.bytes[1] = static_cast<uint8_t>(v4 >> 16);
        h.bytes[2] = static_cast<uint8_t>(v4 >> 8);
        h.bytes[3] = static_cast<uint8_t>(v4);
      } else if (sa != nullptr && sa->sa_family == AF_INET6) {
        h.v6 = true;
        memcpy(h.bytes.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, 16);
      } else {
        continue;
      }
      out.push_back(h);
    }
  }
  return out;
}

base::Result<std::vector<NetInterface>> Interfaces() {
  auto buf = Adapters();
  if (!buf.ok()) return buf.error();
  std::vector<NetInterface> out;
  if (buf->empty()) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    NetInterface ni;
    ni.Name = a->FriendlyName ? Narrow(a->FriendlyName) : std::string(a->AdapterName);
    ni.Up = a->OperStatus == IfOperStatusUp;
    ni.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      uint32_t v4 = 0;
      if (!V4From(u->Address.lpSockaddr, &v4)) continue;
      int bits = u->Address.lpSockaddr->sa_family == AF_INET ? static_cast<int>(u->OnLinkPrefixLength)
                                                              : static_cast<int>(u->OnLinkPrefixLength) - 96;
      ni.Addrs.push_back(base::IPv4Prefix(base::IPv4Addr(v4), bits));
    }
    out.push_back(std::move(ni));
  }
  return out;
}

uint32_t InterfaceIndex(const std::string& name) {
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(Widen(name).c_str(), &luid) != NO_ERROR) return 0;
  NET_IFINDEX index = 0;
  if (ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
  return index;
}

base::Result<std::vector<base::IPv4Addr>> LookupIPv4(const std::string& host, base::Duration timeout) {
  if (auto lit = base::IPv4Addr::Parse(host); lit.ok()) return std::vector<base::IPv4Addr>{*lit};
  if (!EnsureWinsock()) return base::Errorf("lookup %s: winsock unavailable", host);
  // getaddrinfo has no time-out: it runs on a thread of its own that may
  // outlive this call; the shared record keeps its answer valid.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<base::IPv4Addr>> result = base::Error::New("no answer");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfoW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfoW* res = nullptr;
    int rc = GetAddrInfoW(Widen(host).c_str(), nullptr, &hints, &res);
    base::Result<std::vector<base::IPv4Addr>> r = base::Error::New("no answer");
    if (rc != 0) {
      r = base::Errorf("lookup %s: %s", host, ErrorText(static_cast<DWORD>(rc)));
    } else {
      std::vector<base::IPv4Addr> ips;
      for (addrinfoW* a = res; a != nullptr; a = a->ai_next) {
        uint32_t v = 0;
        if (!V4From(a->ai_addr, &v)) continue;
        base::IPv4Addr ip(v);
        bool seen = false;
        for (const auto& x : ips) seen = seen || x == ip;
        if (!seen) ips.push_back(ip);
      }
      FreeAddrInfoW(res);
      if (ips.empty()) {
        r = base::Errorf("lookup %s: no IPv4 address", host);
      } else {
        r = std::move(ips);
      }
    }
    std::lock_guard lk(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lk(shared->mu);
  if (!shared->cv.wait_for(lk, std::chrono::nanoseconds(timeout.nanoseconds()), [&] { return shared->done; })) {
    return base::Errorf("lookup %s: timed out after %v", host, timeout);
  }
  return shared->result;
}

}  // namespace cwent::platform
