// The IPv4 UDP socket of the request-and-answer seam and the interface
// address listing, over plain BSD sockets and getifaddrs.

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/poll_wait.h"
#include "platform/sockaddr.h"
#include "platform/udp.h"

namespace cwent::platform {
namespace {

using linux_internal::ErrnoError;
using sockaddr_internal::AddrOf;
using sockaddr_internal::HostAddrOf;
using sockaddr_internal::PortOf;
using sockaddr_internal::SockAddr4;

// One IPv4 UDP socket that is already bound. fd_ is the only state that changes: it is -1 once
// closed, and SendTo and ReceiveFrom check it first. It has no lock, so Close must not overlap
// another call on the same object.
class LinuxUdpConn : public UdpConn {
 public:
  LinuxUdpConn(int fd, base::IPv4Addr addr, uint16_t port) : fd_(fd), addr_(addr), port_(port) {}
  ~LinuxUdpConn() override { Close(); }

  base::IPv4Addr LocalAddr() const override { return addr_; }
  uint16_t LocalPort() const override { return port_; }

  // The socket is a blocking one, so sendto may wait for buffer space. A datagram is sent whole or
  // not at all, so there is no partial count to resume from.
  base::Error SendTo(std::span<const uint8_t> datagram, base::IPv4Addr ip, uint16_t port) override {
    if (fd_ < 0) return base::Error::New("use of closed network connection");
    sockaddr_in to = SockAddr4(ip, port);
    for (;;) {
      ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return ErrnoError("sendto", errno);
    }
  }

  base::Result<Received> ReceiveFrom(std::span<uint8_t> buf, std::optional<base::Monotonic> deadline) override {
    if (fd_ < 0) return base::Error::New("use of closed network connection");
    for (;;) {
      // The wait is worked out again from the absolute deadline on each pass, so retries after a
      // signal or an ICMP error do not stretch it.
      std::optional<int> timeout_ms = poll_internal::WaitMs(deadline);
      if (!timeout_ms) return kErrTimeout;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, *timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", errno);
      }
      if (r == 0) continue;  // the deadline check above decides
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      // Readiness from poll is only a hint, since the kernel may still discard a datagram with a
      // bad checksum. Without MSG_DONTWAIT this call could then block past the deadline.
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // A pending ICMP error (ECONNREFUSED and the like) belongs to some
        // earlier send; it says nothing about the answer awaited now.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
            errno == EHOSTUNREACH || errno == ENETUNREACH) {
          continue;
        }
        return ErrnoError("recvfrom", errno);
      }
      // An empty datagram is a valid answer and comes back with size 0. One longer than buf is cut
      // to fit, and size counts only the bytes stored.
      return Received{static_cast<size_t>(n), AddrOf(from), PortOf(from)};
    }
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      // Marking it closed keeps the destructor from closing the same number again after it has
      // gone to another file.
      fd_ = -1;
    }
  }

 private:
  int fd_;
  base::IPv4Addr addr_;
  uint16_t port_;
};

}  // namespace

// Binds to the given address. With port 0 the kernel picks a free port.
base::Result<std::unique_ptr<UdpConn>> OpenUdp4(uint16_t port, base::IPv4Addr address) {
  std::string where = base::Sprintf("listen udp4 %s:%d", address.String(), port);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(where, ErrnoError("socket", errno));
  sockaddr_in addr = SockAddr4(address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The error is built before close, which may overwrite errno.
    base::Error err = ErrnoError("bind", errno);
    ::close(fd);
    return base::Wrap(where, err);
  }
  // Reads back what was really bound, so LocalPort gives the kernel's choice and not the 0 asked
  // for.
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    base::Error err = ErrnoError("getsockname", errno);
    ::close(fd);
    return base::Wrap(where, err);
  }
  return std::unique_ptr<UdpConn>(std::make_unique<LinuxUdpConn>(fd, AddrOf(local), PortOf(local)));
}

base::Result<std::vector<HostAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError("getifaddrs", errno);
  struct Entry {
    unsigned index;
    HostAddr addr;
  };
  std::vector<Entry> entries;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Link-layer and other kinds of entries are left out.
    if (auto h = HostAddrOf(a->ifa_addr)) entries.push_back({if_nametoindex(a->ifa_name), *h});
  }
  freeifaddrs(list);
  // Orders by interface index. Being stable, the sort keeps the system's order within one
  // interface: indexes 2, 1, 2 become 1, 2, 2 with both 2s in their old order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<HostAddr> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.addr);
  return out;
}

}  // namespace cwent::platform
