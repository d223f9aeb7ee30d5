// Winsock and IP Helper forms of the UDP, interface and name-lookup seams.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <optional>

#include "base/format.h"
#include "platform/netif.h"
#include "platform/netif_common.h"
#include "platform/poll_wait.h"
#include "platform/sockaddr.h"
#include "platform/udp.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;
using sockaddr_internal::AddrOf;
using sockaddr_internal::HostAddrOf;
using sockaddr_internal::PortOf;
using sockaddr_internal::SockAddr4;
using sockaddr_internal::V4Of;

// The default code is read at the call. Where another Winsock call comes between the failure and
// the report, the saved code must be passed instead.
base::Error WsaError(std::string_view op, int code = WSAGetLastError()) {
  return base::Errorf("%s: %s", op, ErrorText(static_cast<DWORD>(code)));
}

// Owns the socket from construction on. After Close, s_ is INVALID_SOCKET, and sending or
// receiving returns kErrClosed.
class WinUdpConn : public UdpConn {
 public:
  WinUdpConn(SOCKET s, base::IPv4Addr addr, uint16_t port) : s_(s), addr_(addr), port_(port) {}
  ~WinUdpConn() override { Close(); }

  uint16_t LocalPort() const override { return port_; }
  base::IPv4Addr LocalAddr() const override { return addr_; }

  base::Error SendTo(std::span<const uint8_t> datagram, base::IPv4Addr ip, uint16_t port) override {
    if (s_ == INVALID_SOCKET) return kErrClosed;
    sockaddr_in to = SockAddr4(ip, port);
    if (sendto(s_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == SOCKET_ERROR) {
      return WsaError("sendto");
    }
    return {};
  }

  base::Result<Received> ReceiveFrom(std::span<uint8_t> buf, std::optional<base::Monotonic> deadline) override {
    if (s_ == INVALID_SOCKET) return kErrClosed;
    for (;;) {
      // Worked out anew on each pass, so ignored errors and early wake-ups do not extend the
      // deadline. No value means that it has passed.
      std::optional<int> timeout_ms = poll_internal::WaitMs(deadline);
      if (!timeout_ms) return kErrTimeout;
      WSAPOLLFD p{s_, POLLRDNORM, 0};
      int r = WSAPoll(&p, 1, *timeout_ms);
      if (r == SOCKET_ERROR) return WsaError("poll");
      // An expired poll is not reported as such; the next WaitMs decides whether the deadline has
      // been reached.
      if (r == 0) continue;
      sockaddr_in from{};
      int len = sizeof(from);
      int n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &len);
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        // A datagram longer than buf arrives cut, as on Linux.
        if (e == WSAEMSGSIZE) {
          // Winsock fills buf, drops the rest and reports an error instead of a length. A datagram
          // of 2000 bytes in a buffer of 1500 thus counts as 1500.
          n = static_cast<int>(buf.size());
        } else if (e == WSAECONNRESET || e == WSAEWOULDBLOCK || e == WSAENETRESET) {
          // An ICMP error of an earlier send says nothing about this answer.
          continue;
        } else {
          return WsaError("recvfrom", e);
        }
      }
      return Received{static_cast<size_t>(n), AddrOf(from), PortOf(from)};
    }
  }

  // May be called repeatedly; the destructor calls it too, and the marker keeps the handle from
  // being closed twice.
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
  // On overflow the call writes the needed size to size, and the next pass allocates that much.
  // The list can grow between two calls, so one retry may not be enough.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    // No adapters is not an error. Callers must test for an empty buffer before they read it as a
    // list.
    if (rc == ERROR_NO_DATA) return std::vector<char>();
    if (rc != ERROR_BUFFER_OVERFLOW) return CodeError("list network interfaces", rc);
  }
  return base::Error::New("list network interfaces: the list keeps growing");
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
  sockaddr_in addr = SockAddr4(address, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR) {
    // Saved first, because closesocket may change the last error.
    int e = WSAGetLastError();
    closesocket(s);
    // With exclusive use, Windows can report a port held by another socket as access denied, so
    // both codes get the same message.
    if (e == WSAEADDRINUSE || e == WSAEACCES) return base::Wrap(where, base::Error::New("bind: address already in use"));
    return base::Wrap(where, WsaError("bind", e));
  }
  sockaddr_in local{};
  int len = sizeof(local);
  // Asks for the address actually bound: with port 0 the system chose the port, and LocalPort must
  // return that one.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) {
    base::Error err = WsaError("getsockname");
    closesocket(s);
    return base::Wrap(where, err);
  }
  return std::unique_ptr<UdpConn>(std::make_unique<WinUdpConn>(s, AddrOf(local), PortOf(local)));
}

base::Result<std::vector<HostAddr>> InterfaceAddrs() {
  auto buf = Adapters();
  if (!buf.ok()) return buf.error();
  std::vector<HostAddr> out;
  if (buf->empty()) return out;
  // The list's nodes and addresses are pointers into buf, so whatever is kept is copied out before
  // buf goes.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto h = HostAddrOf(u->Address.lpSockaddr)) out.push_back(*h);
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
    // The friendly name is the alias that InterfaceIndex looks up, so the two fit together.
    ni.Name = a->FriendlyName ? Narrow(a->FriendlyName) : std::string(a->AdapterName);
    ni.Up = a->OperStatus == IfOperStatusUp;
    ni.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      bool mapped = false;
      auto v4 = V4Of(u->Address.lpSockaddr, &mapped);
      // Addresses without an IPv4 form are skipped, but the interface is still listed, possibly
      // with no addresses.
      if (!v4) continue;
      // An IPv4-mapped IPv6 address counts its prefix over 128 bits, 96 of them before the IPv4
      // part: /120 becomes /24.
      int bits = static_cast<int>(u->OnLinkPrefixLength) - (mapped ? 96 : 0);
      ni.Addrs.push_back(base::IPv4Prefix(base::IPv4Addr(*v4), bits));
    }
    out.push_back(std::move(ni));
  }
  return out;
}

// Goes from alias to LUID to index, as there is no direct call. It returns 0, which is not a valid
// index, when either step fails.
uint32_t InterfaceIndex(const std::string& name) {
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(Widen(name).c_str(), &luid) != NO_ERROR) return 0;
  NET_IFINDEX index = 0;
  if (ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
  return index;
}

base::Result<std::vector<base::IPv4Addr>> netif_internal::ResolveIPv4(const std::string& host) {
  if (!EnsureWinsock()) return base::Errorf("lookup %s: winsock unavailable", host);
  addrinfoW hints{};
  // Both families are asked for and the IPv4 forms picked out below, so a host that resolves
  // without one gives an empty list, not an error.
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps an address from being listed once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfoW* res = nullptr;
  int rc = GetAddrInfoW(Widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ErrorText(static_cast<DWORD>(rc)));
  std::vector<base::IPv4Addr> ips;
  for (addrinfoW* a = res; a != nullptr; a = a->ai_next) {
    if (auto v = V4Of(a->ai_addr)) ips.push_back(base::IPv4Addr(*v));
  }
  // The addresses have been copied by now; a failed lookup returned earlier, with no list to free.
  FreeAddrInfoW(res);
  return ips;
}

}  // namespace cwent::platform
