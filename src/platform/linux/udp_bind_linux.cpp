// The standard IPv4 UDP transport: one socket on 0.0.0.0:port, batched with
// recvmmsg/sendmmsg. Received endpoints come from a per-receiver cache keyed by
// source address and port, so the steady state allocates nothing per packet.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/sockaddr.h"
#include "platform/udp_endpoint.h"
#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

using linux_internal::ClosableFd;
using linux_internal::ErrnoError;
using linux_internal::InFlight;
using sockaddr_internal::PortOf;
using sockaddr_internal::SockAddr4;
using sockaddr_internal::SockAddr4Be;

constexpr size_t kUdpBatchSize = 128;
constexpr int kSocketBufferBytes = 7 << 20;

// One open socket. Receive functions hold it by shared_ptr so a Close followed
// by a new Open never hands them the new socket.
struct UdpSocket {
  ClosableFd fd;
};

// With UDP_GRO the kernel queues a run of equal-sized datagrams from one
// source (a segmented send, or datagrams it merged on the way in) as one
// buffer and names the segment size: one trip through the stack and one
// receive slot for up to 64 KiB of datagrams, cut apart again here. While
// runs arrive merged a few slots per call keep the scratch in cache; while
// they arrive one by one (a flood of small datagrams from many sources) the
// number of slots per call grows to as many as without merging. The pages of
// a slot are touched only as far as what lands in it.
constexpr size_t kGroSlots = kUdpBatchSize;
constexpr size_t kGroMergedSlots = 8;
constexpr size_t kGroSlotSize = 65536;

// The scratch space of one receive function (called from one thread at a time).
class Receiver {
 public:
  Receiver(std::shared_ptr<UdpSocket> sock, bool gro) : sock_(std::move(sock)), gro_(gro) {
    msgs_.resize(kUdpBatchSize);
    iovs_.resize(kUdpBatchSize);
    addrs_.resize(kUdpBatchSize);
    ctrl_.resize(kUdpBatchSize);
    if (gro_) runs_.resize(kGroSlots);
  }

  // The large form: the kernel's merged batches stay whole in the caller's
  // buffers and only their datagrams' places are handed out, so nothing is
  // copied here.
  base::Result<int> ReceiveLarge(std::span<std::span<uint8_t>> bufs, std::span<LargeDatagram> out) {
    InFlight in(sock_->fd);
    if (!in) return kErrNetClosed;
    size_t slots = std::min(bufs.size(), kUdpBatchSize);
    if (slots == 0 || out.empty()) return base::Errorf("udp receive: no buffers");
    for (;;) {
      PrepareSlots(slots, [&](size_t i) { return bufs[i]; });
      int n = recvmmsg(sock_->fd.fd(), msgs_.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        size_t nout = 0;
        for (int i = 0; i < n && nout < out.size(); ++i) {
          size_t len = 0, seg = 0;
          if (!Parse(i, len, seg)) continue;
          const EndpointPtr& ep = Lookup(addrs_[i]);
          for (size_t at = 0; at < len && nout < out.size(); at += seg) {
            out[nout++] = {static_cast<uint32_t>(i), static_cast<uint32_t>(at),
                           static_cast<uint32_t>(std::min(seg, len - at)), ep};
          }
        }
        if (nout > 0) return static_cast<int>(nout);
        continue;
      }
      if (auto err = WaitAfter(n)) return *err;
    }
  }

  base::Result<int> Receive(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<EndpointPtr> eps) {
    InFlight in(sock_->fd);
    if (!in) return kErrNetClosed;
    size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kUdpBatchSize});
    if (want == 0) return base::Errorf("udp receive: no buffers");
    if (gro_) return ReceiveGro(bufs.first(want), sizes, eps);
    PrepareSlots(want, [&](size_t i) { return bufs[i]; });
    for (;;) {
      int n = recvmmsg(sock_->fd.fd(), msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        int out = 0;
        for (int i = 0; i < n; ++i) {
          const auto& sa = addrs_[i];
          if (msgs_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || sa.sin_family != AF_INET) continue;
          if (out != i) {
            // Keep the datagram in the slot the caller expects.
            memmove(bufs[out].data(), bufs[i].data(), msgs_[i].msg_len);
          }
          sizes[out] = static_cast<int>(msgs_[i].msg_len);
          eps[out] = Lookup(sa);
          ++out;
        }
        if (out > 0) return out;
        continue;
      }
      if (auto err = WaitAfter(n)) return *err;
    }
  }

 private:
  // After a receive that brought nothing: waits for the socket, or says what
  // to return instead.
  std::optional<base::Error> WaitAfter(int n) {
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n < 0 && errno != EAGAIN) {
      // ICMP errors from earlier sends surface here; they say nothing about this socket.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return std::nullopt;
      return ErrnoError("recvmmsg", errno);
    }
    switch (sock_->fd.Wait(POLLIN, -1)) {
      case ClosableFd::WaitResult::kReady:
      case ClosableFd::WaitResult::kTimeout:
        return std::nullopt;
      case ClosableFd::WaitResult::kClosed:
        return kErrNetClosed;
      case ClosableFd::WaitResult::kError:
        return ErrnoError("poll", errno);
    }
    return std::nullopt;
  }

  // A received buffer being handed out datagram by datagram; what does not
  // fit in one call's buffers is handed out by the next.
  struct Run {
    const uint8_t* data = nullptr;
    size_t len = 0, seg = 0, at = 0;
    EndpointPtr ep;
  };

  base::Result<int> ReceiveGro(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<EndpointPtr> eps) {
    size_t out = 0;
    for (;;) {
      while (next_run_ < nruns_ && out < bufs.size()) {
        Run& r = runs_[next_run_];
        while (r.at < r.len && out < bufs.size()) {
          size_t len = std::min(r.seg, r.len - r.at);
          // Larger than any datagram the caller takes: dropped, as a short
          // read would only hand on a truncated one.
          if (len <= bufs[out].size()) {
            memcpy(bufs[out].data(), r.data + r.at, len);
            sizes[out] = static_cast<int>(len);
            eps[out] = r.ep;
            ++out;
          }
          r.at += len;
        }
        if (r.at >= r.len) {
          r.ep.reset();
          ++next_run_;
        }
      }
      if (out == bufs.size() || next_run_ < nruns_) return static_cast<int>(out);
      nruns_ = next_run_ = 0;
      if (!scratch_) scratch_ = std::make_unique_for_overwrite<uint8_t[]>(kGroSlots * kGroSlotSize);
      PrepareSlots(slots_, [&](size_t i) { return std::span<uint8_t>(scratch_.get() + i * kGroSlotSize, kGroSlotSize); });
      int n = recvmmsg(sock_->fd.fd(), msgs_.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        bool merged = false;
        for (int i = 0; i < n; ++i) {
          size_t len = 0, seg = 0;
          if (!Parse(i, len, seg)) continue;
          if (seg < len) merged = true;
          Run& r = runs_[nruns_++];
          r = {static_cast<const uint8_t*>(iovs_[i].iov_base), len, seg, 0,
               Lookup(addrs_[i])};
        }
        if (merged) {
          slots_ = kGroMergedSlots;
        } else if (static_cast<size_t>(n) == slots_) {
          slots_ = std::min(slots_ * 2, kGroSlots);
        }
        continue;
      }
      if (out > 0) return static_cast<int>(out);
      if (auto err = WaitAfter(n)) return *err;
    }
  }

  // Points the first n receive slots at slot(i), with room for the segment
  // size where merging is on.
  template <typename SlotFn>
  void PrepareSlots(size_t n, SlotFn slot) {
    for (size_t i = 0; i < n; ++i) {
      std::span<uint8_t> b = slot(i);
      iovs_[i] = {b.data(), b.size()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs_[i].msg_hdr.msg_control = ctrl_[i].data;
        msgs_[i].msg_hdr.msg_controllen = sizeof(ctrl_[i].data);
      }
    }
  }

  // Slot i's length and segment size (the length when not merged); false for
  // what no caller reads: not IPv4, cut short, or empty.
  bool Parse(int i, size_t& len, size_t& seg) {
    const auto& sa = addrs_[i];
    const msghdr& h = msgs_[i].msg_hdr;
    if (h.msg_namelen < sizeof(sockaddr_in) || sa.sin_family != AF_INET || (h.msg_flags & MSG_TRUNC)) return false;
    len = msgs_[i].msg_len;
    if (len == 0) return false;
    seg = len;
    if (!gro_) return true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int v;
        memcpy(&v, CMSG_DATA(c), sizeof(v));
        if (v > 0 && static_cast<size_t>(v) < len) seg = static_cast<size_t>(v);
      }
    }
    return true;
  }

  const EndpointPtr& Lookup(const sockaddr_in& sa) { return cache_.Lookup(sa.sin_addr.s_addr, PortOf(sa)); }

  std::shared_ptr<UdpSocket> sock_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_in> addrs_;
  UdpEndpointCache cache_;
  const bool gro_;
  struct Ctrl {
    alignas(cmsghdr) char data[CMSG_SPACE(sizeof(int))];
  };
  std::unique_ptr<uint8_t[]> scratch_;
  std::vector<Ctrl> ctrl_;
  std::vector<Run> runs_;
  size_t nruns_ = 0, next_run_ = 0;
  size_t slots_ = kGroMergedSlots;  // recvmmsg slots for the next call
};

// Raised by SendTo when the kernel refuses a segmentation-offload send.
const base::Error kErrGSOUnsupported = base::Error::New("udp segmentation offload unsupported");

// With UDP_SEGMENT one sendmsg carries a run of equal-sized datagrams (the
// last may be shorter), which the kernel splits late: one trip through the
// stack instead of one per datagram.
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxGSOBytes = 65000;

base::Error SendTo(ClosableFd& fd, sockaddr_in& sa, std::span<const std::span<const uint8_t>> bufs, bool gso) {
  mmsghdr msgs[kUdpBatchSize];
  iovec iovs[kUdpBatchSize];
  alignas(cmsghdr) char ctrl[kUdpBatchSize][CMSG_SPACE(sizeof(uint16_t))];
  size_t done = 0;
  while (done < bufs.size()) {
    // Group the next buffers into messages.
    size_t nmsg = 0, niov = 0;
    size_t pos = done;
    while (pos < bufs.size() && niov < kUdpBatchSize) {
      size_t first = pos;
      size_t seg = bufs[pos].size();
      size_t bytes = 0;
      while (pos < bufs.size() && niov < kUdpBatchSize) {
        size_t len = bufs[pos].size();
        size_t count = pos - first;
        if (count > 0 && (!gso || len > seg || count >= kMaxGSOSegments || bytes + len > kMaxGSOBytes)) break;
        iovs[niov++] = {const_cast<uint8_t*>(bufs[pos].data()), len};
        bytes += len;
        ++pos;
        if (len < seg) break;  // a shorter datagram ends the run
      }
      mmsghdr& m = msgs[nmsg];
      m = {};
      m.msg_hdr.msg_name = &sa;
      m.msg_hdr.msg_namelen = sizeof(sa);
      m.msg_hdr.msg_iov = &iovs[niov - (pos - first)];
      m.msg_hdr.msg_iovlen = pos - first;
      if (pos - first > 1) {
        m.msg_hdr.msg_control = ctrl[nmsg];
        m.msg_hdr.msg_controllen = sizeof(ctrl[nmsg]);
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg16 = static_cast<uint16_t>(seg);
        memcpy(CMSG_DATA(c), &seg16, sizeof(seg16));
      }
      ++nmsg;
    }
    // Send the messages; a partial send resumes at the first unsent buffer.
    size_t sent_msgs = 0;
    while (sent_msgs < nmsg) {
      int n = sendmmsg(fd.fd(), msgs + sent_msgs, static_cast<unsigned>(nmsg - sent_msgs), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          auto w = fd.Wait(POLLOUT, -1);
          if (w == ClosableFd::WaitResult::kClosed) return kErrNetClosed;
          if (w == ClosableFd::WaitResult::kError) return ErrnoError("poll", errno);
          continue;
        }
        if (gso && msgs[sent_msgs].msg_hdr.msg_iovlen > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          return kErrGSOUnsupported;
        }
        return ErrnoError("sendmmsg", errno);
      }
      for (int i = 0; i < n; ++i) done += msgs[sent_msgs + i].msg_hdr.msg_iovlen;
      sent_msgs += static_cast<size_t>(n);
    }
  }
  return {};
}

class StdBind : public Bind {
 public:
  ~StdBind() override { Close(); }

  size_t BatchSize() const override { return kUdpBatchSize; }

  base::Error Close() override {
    std::shared_ptr<UdpSocket> sock;
    {
      std::lock_guard lk(mu_);
      sock = std::move(sock_);
    }
    if (sock) sock->fd.Shutdown();
    return {};
  }

  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (sock_) return base::Errorf("udp bind: already open");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("socket", errno);
    auto sock = std::make_shared<UdpSocket>();
    if (auto err = sock->fd.Init(fd)) return err;  // sock closes fd
    // Large buffers absorb bursts between batches; the forced variants need
    // CAP_NET_ADMIN, so fall back to the ordinary ones (capped by the kernel).
    int size = kSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) < 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    if (mark_ != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof(mark_)) < 0) {
      return ErrnoError("set SO_MARK", errno);
    }
    sockaddr_in sa = SockAddr4(base::IPv4Addr(), port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
      return ErrnoError(base::Sprintf("listen udp4 :%d", port), errno);
    }
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return ErrnoError("getsockname", errno);
    sock_ = sock;
    Opened opened;
    opened.port = PortOf(sa);
    int one = 1;
    bool gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
    auto receiver = std::make_shared<Receiver>(sock, gro);
    opened.receivers.push_back(
        [receiver](std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<EndpointPtr> eps) {
          return receiver->Receive(bufs, sizes, eps);
        });
    opened.large_receivers.push_back([receiver](std::span<std::span<uint8_t>> bufs, std::span<LargeDatagram> out) {
      return receiver->ReceiveLarge(bufs, out);
    });
    return opened;
  }

  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return ParseUdpEndpoint(text); }

  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    auto* dst = dynamic_cast<const UdpEndpoint*>(ep.get());
    if (dst == nullptr) return base::Errorf("udp send: not a UDP endpoint");
    std::shared_ptr<UdpSocket> sock;
    {
      std::lock_guard lk(mu_);
      sock = sock_;
    }
    if (!sock) return kErrNetClosed;
    InFlight in(sock->fd);
    if (!in) return kErrNetClosed;
    sockaddr_in sa = SockAddr4Be(dst->addr_be(), dst->port());
    for (;;) {
      bool gso = gso_ok_.load(std::memory_order_relaxed);
      auto err = SendTo(sock->fd, sa, bufs, gso);
      // Paths without segmentation offload refuse GSO sends; fall back for good.
      if (gso && (err.Is(kErrGSOUnsupported))) {
        gso_ok_.store(false);
        continue;
      }
      if (err && !err.Is(kErrNetClosed)) return base::Wrap(base::Sprintf("write udp %s", dst->DstToString()), err);
      return err;
    }
  }

  base::Error SetMark(uint32_t mark) override {
    std::lock_guard lk(mu_);
    mark_ = mark;
    if (sock_ && setsockopt(sock_->fd.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) {
      return ErrnoError("set SO_MARK", errno);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<UdpSocket> sock_;
  uint32_t mark_ = 0;
  std::atomic<bool> gso_ok_{true};
};

}  // namespace

std::unique_ptr<Bind> NewStdBind() { return std::make_unique<StdBind>(); }

}  // namespace cwent::platform
