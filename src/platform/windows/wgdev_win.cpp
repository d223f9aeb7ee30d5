// The standard IPv4 UDP transport over Winsock: one non-blocking socket on
// 0.0.0.0:port whose readiness is an event, so Close wakes a blocked
// receive through a second event. A receive call drains what is queued, up
// to a batch, before it returns. Received endpoints come from a per-receiver
// cache keyed by address and port, so the steady state allocates nothing per
// packet.

#include <winsock2.h>
#include <ws2tcpip.h>
// The COM headers define "interface"; the seams use it as a plain name.
#undef interface

#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/ipv4.h"
#include "platform/sockaddr.h"
#include "platform/udp_endpoint.h"
#include "platform/wgdev.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;
using sockaddr_internal::PortOf;
using sockaddr_internal::SockAddr4;
using sockaddr_internal::SockAddr4Be;

constexpr size_t kUdpBatchSize = 64;
constexpr int kSocketBufferBytes = 7 << 20;
// The documented control code that stops ICMP errors failing later receives.
constexpr DWORD kSioUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

base::Error wsaError(std::string_view op, int code) {
  return base::Errorf("%s: %s", std::string(op), ErrorText(static_cast<DWORD>(code)));
}

// One open socket. Calls hold it by shared_ptr and count themselves in, so
// Close waits for them before the socket goes, and a later Open never hands
// them the new one.
class Socket {
 public:
  Socket(SOCKET s, WSAEVENT readable) : s_(s), readable_(readable), closed_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Socket() {
    Shutdown();
    WSACloseEvent(readable_);
  }

  class Use {
   public:
    explicit Use(Socket* s) : s_(s) {
      s_->users_.fetch_add(1);
      ok_ = !s_->closed_.load();
    }
    ~Use() { s_->users_.fetch_sub(1); }
    explicit operator bool() const { return ok_; }

   private:
    Socket* s_;
    bool ok_ = false;
  };

  SOCKET get() const { return s_; }

  // Waits until the socket may have a datagram; false once closed.
  bool WaitReadable() {
    HANDLE waits[2] = {readable_, closed_ev_.get()};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 || closed_.load()) return false;
    // The next receive that finds nothing arms the event again.
    WSAResetEvent(readable_);
    return true;
  }

  // Wakes every call, waits for them to leave, and frees the port.
  void Shutdown() {
    if (closed_.exchange(true)) return;
    SetEvent(closed_ev_.get());
    while (users_.load() > 0) std::this_thread::yield();
    closesocket(s_);
  }

 private:
  SOCKET s_;
  WSAEVENT readable_;
  Handle closed_ev_;
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};
};

// The scratch of one receive function (called from one thread at a time).
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Socket> sock) : sock_(std::move(sock)) {}

  base::Result<int> Receive(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<EndpointPtr> eps) {
    Socket::Use use(sock_.get());
    if (!use) return kErrNetClosed;
    size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kUdpBatchSize});
    if (want == 0) return base::Error::New("udp receive: no buffers");
    size_t n = 0;
    for (;;) {
      sockaddr_in from{};
      int len = sizeof(from);
      int got = recvfrom(sock_->get(), reinterpret_cast<char*>(bufs[n].data()), static_cast<int>(bufs[n].size()), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
      if (got != SOCKET_ERROR) {
        if (len >= static_cast<int>(sizeof(sockaddr_in)) && from.sin_family == AF_INET) {
          sizes[n] = got;
          eps[n] = cache_.Lookup(from.sin_addr.s_addr, PortOf(from));
          if (++n == want) return static_cast<int>(n);
        }
        continue;
      }
      int e = WSAGetLastError();
      // A datagram longer than the buffer is not a whole packet; an ICMP
      // error of an earlier send says nothing about what comes next.
      if (e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET) continue;
      if (e != WSAEWOULDBLOCK) {
        if (n > 0) return static_cast<int>(n);
        return wsaError("recvfrom", e);
      }
      if (n > 0) return static_cast<int>(n);
      if (!sock_->WaitReadable()) return kErrNetClosed;
    }
  }

 private:
  std::shared_ptr<Socket> sock_;
  UdpEndpointCache cache_;
};

class WinBind : public Bind {
 public:
  ~WinBind() override { Close(); }

  size_t BatchSize() const override { return kUdpBatchSize; }

  base::Error Close() override {
    std::shared_ptr<Socket> sock;
    {
      std::lock_guard lk(mu_);
      sock = std::move(sock_);
    }
    if (sock) sock->Shutdown();
    return {};
  }

  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (sock_) return base::Error::New("udp bind: already open");
    const std::string where = base::Sprintf("listen udp4 :%d", port);
    if (!EnsureWinsock()) return base::Wrap(where, base::Error::New("winsock unavailable"));
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return wsaError("socket", WSAGetLastError());
    WSAEVENT readable = WSACreateEvent();
    if (readable == WSA_INVALID_EVENT) {
      int e = WSAGetLastError();
      closesocket(s);
      return wsaError("socket event", e);
    }
    auto sock = std::make_shared<Socket>(s, readable);  // closes both from here on
    // A port is ours alone, as on Linux.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    int size = kSocketBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    // Without this an ICMP port-unreachable for one peer fails the next
    // receive, whoever it comes from.
    BOOL report = FALSE;
    DWORD ret = 0;
    WSAIoctl(s, kSioUdpConnReset, &report, sizeof(report), nullptr, 0, &ret, nullptr, nullptr);
    sockaddr_in sa = SockAddr4(base::IPv4Addr(), port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEADDRINUSE || e == WSAEACCES) return base::Wrap(where, base::Error::New("bind: address already in use"));
      return base::Wrap(where, wsaError("bind", e));
    }
    int len = sizeof(sa);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == SOCKET_ERROR) {
      return wsaError("getsockname", WSAGetLastError());
    }
    // Also makes the socket non-blocking.
    if (WSAEventSelect(s, readable, FD_READ) == SOCKET_ERROR) return wsaError("socket event", WSAGetLastError());
    sock_ = sock;
    Opened opened;
    opened.port = PortOf(sa);
    auto receiver = std::make_shared<Receiver>(sock);
    opened.receivers.push_back(
        [receiver](std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<EndpointPtr> eps) {
          return receiver->Receive(bufs, sizes, eps);
        });
    return opened;
  }

  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return ParseUdpEndpoint(text); }

  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    auto* dst = dynamic_cast<const UdpEndpoint*>(ep.get());
    if (dst == nullptr) return base::Error::New("udp send: not a UDP endpoint");
    std::shared_ptr<Socket> sock;
    {
      std::lock_guard lk(mu_);
      sock = sock_;
    }
    if (!sock) return kErrNetClosed;
    Socket::Use use(sock.get());
    if (!use) return kErrNetClosed;
    sockaddr_in sa = SockAddr4Be(dst->addr_be(), dst->port());
    for (const auto& b : bufs) {
      for (int tries = 0;; ++tries) {
        if (sendto(sock->get(), reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != SOCKET_ERROR) {
          break;
        }
        int e = WSAGetLastError();
        // The send buffer is full for a moment: give it a few turns, then
        // drop, as a full queue would.
        if (e == WSAEWOULDBLOCK && tries < 8) {
          std::this_thread::yield();
          continue;
        }
        if (e == WSAEWOULDBLOCK) break;
        return base::Wrap(base::Sprintf("write udp %s", dst->DstToString()), wsaError("sendto", e));
      }
    }
    return {};
  }

  // Windows has no socket mark; routing loops are kept away by the routes.
  base::Error SetMark(uint32_t) override { return {}; }

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> sock_;
};

}  // namespace

std::unique_ptr<Bind> NewStdBind() { return std::make_unique<WinBind>(); }

}  // namespace cwent::platform
