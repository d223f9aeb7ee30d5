// The Linux TUN device over /dev/net/tun (IFF_TUN | IFF_NO_PI). Where the
// kernel allows, it runs with a virtio-net header and TCP segmentation offload
// (see tun_offload.h); otherwise one packet per read or write. A read that
// wakes on a ready descriptor keeps reading without blocking until the queue
// is empty or the batch is full.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/linux/tun_offload.h"
#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

using linux_internal::ClosableFd;
using linux_internal::ErrnoError;
using linux_internal::InFlight;
namespace off = linux_internal;

constexpr size_t kTunBatchSize = 128;
// A super-packet and its header.
constexpr size_t kScratchSize = off::kVnetHdrLen + 65535;

// SIOCGIFMTU / SIOCSIFMTU go through a socket of the TUN's network namespace.
base::Result<int> InterfaceMTU(int s, const std::string& name, int set_mtu) {
  ifreq ifr{};
  memcpy(ifr.ifr_name, name.data(), name.size());
  int rc;
  if (set_mtu > 0) {
    ifr.ifr_mtu = set_mtu;
    rc = ioctl(s, SIOCSIFMTU, &ifr);
  } else {
    rc = ioctl(s, SIOCGIFMTU, &ifr);
  }
  if (rc < 0) return ErrnoError(set_mtu > 0 ? "set MTU" : "get MTU", errno);
  return ifr.ifr_mtu;
}

class LinuxTun : public Tun {
 public:
  // ctl is a socket for interface ioctls, made in the namespace the TUN lives in:
  // later calls may come from threads of another namespace.
  LinuxTun(std::string name, int ctl, bool vnet) : name_(std::move(name)), ctl_(ctl), vnet_(vnet) {
    if (vnet_) read_scratch_.resize(kScratchSize);
  }
  ~LinuxTun() override {
    fd_.Shutdown();
    events_.Close();
    close(ctl_);
  }

  base::Error Init(int fd) { return fd_.Init(fd); }

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    InFlight in(fd_);
    if (!in) return kErrTunClosed;
    size_t want = std::min({bufs.size(), sizes.size(), kTunBatchSize});
    if (want == 0) return base::Errorf("tun read: no buffers");
    if (vnet_) return ReadVnet(bufs.first(want), sizes, offset);
    for (;;) {
      if (base::Error err = waitIfDrained()) return err;
      int n = 0;
      bool empty = false;
      while (static_cast<size_t>(n) < want) {
        auto buf = bufs[n];
        if (buf.size() <= offset) return base::Errorf("tun read: buffer smaller than offset");
        ssize_t r = read(fd_.fd(), buf.data() + offset, buf.size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            empty = true;
            break;
          }
          if (n > 0) break;  // report the error on the next call
          return ErrnoError("tun read", errno);
        }
        sizes[n] = static_cast<int>(r);
        ++n;
      }
      if (empty) drained_.store(true, std::memory_order_relaxed);
      if (n > 0) return n;
    }
  }

  // The bytes before offset may be used as scratch. A packet the kernel
  // refuses does not hold back the rest of the batch: the first such error is
  // reported after the others were written.
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    InFlight in(fd_);
    if (!in) return kErrTunClosed;
    if (vnet_) return WriteVnet(bufs, offset);
    int written = 0;
    base::Error first;
    for (auto buf : bufs) {
      if (buf.size() < offset) return base::Errorf("tun write: buffer smaller than offset");
      auto err = WriteOne(buf.data() + offset, buf.size() - offset);
      if (err.Is(kErrTunClosed)) return err;
      if (err) {
        if (!first) first = err;
        continue;
      }
      ++written;
    }
    if (first) return first;
    return written;
  }


  size_t BatchSize() const override { return kTunBatchSize; }
  bool offload() const { return vnet_; }

  base::Result<int> MTU() const override {
    if (fd_.closed()) return kErrTunClosed;
    return InterfaceMTU(ctl_, name_, 0);
  }

  std::string Name() const override { return name_; }
  TunEvents& Events() override { return events_; }

  base::Error Close() override {
    fd_.Shutdown();
    events_.Close();
    return {};
  }

 private:
  // When the last read found the queue empty, sleeps until a packet is there
  // instead of starting with a read that would find nothing: at a low packet
  // rate that read is a system call per packet.
  base::Error waitIfDrained() {
    if (!drained_.load(std::memory_order_relaxed)) return {};
    switch (fd_.Wait(POLLIN, -1)) {
      case ClosableFd::WaitResult::kReady:
      case ClosableFd::WaitResult::kTimeout:
        break;
      case ClosableFd::WaitResult::kClosed:
        return kErrTunClosed;
      case ClosableFd::WaitResult::kError:
        return ErrnoError("tun poll", errno);
    }
    drained_.store(false, std::memory_order_relaxed);
    return {};
  }

  // Reads packets with their virtio-net headers into the scratch buffer and
  // hands them out, cutting super-packets into segments. A super-packet that
  // does not fit in the remaining buffers is finished by the next call.
  base::Result<int> ReadVnet(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) {
    std::lock_guard lk(read_mu_);
    size_t n = 0;
    for (;;) {
      while (pending_next_ < pending_.packets && n < bufs.size()) {
        auto buf = bufs[n];
        if (buf.size() <= offset) return base::Errorf("tun read: buffer smaller than offset");
        size_t len = CutLarge(std::span(read_scratch_).first(pending_.len), pending_next_++, buf.subspan(offset));
        if (len > 0) sizes[n++] = static_cast<int>(len);
      }
      if (n == bufs.size()) return static_cast<int>(n);
      base::Result<LargeRead> r = ReadLarge(read_scratch_, n == 0);
      if (!r.ok()) {
        if (n > 0 && !r.error().Is(kErrTunClosed)) return static_cast<int>(n);  // reported on the next call
        return r.error();
      }
      if (r->packets == 0) return static_cast<int>(n);
      pending_ = *r;
      pending_next_ = 0;
    }
  }

 public:
  size_t LargeReadSize() const override { return vnet_ ? kScratchSize : 0; }

  base::Result<LargeRead> ReadLarge(std::span<uint8_t> buf, bool wait) override {
    if (!vnet_) return base::Errorf("tun %q: no large reads", name_);
    InFlight in(fd_);
    if (!in) return kErrTunClosed;
    for (;;) {
      if (wait) {
        if (base::Error err = waitIfDrained()) return err;
      }
      ssize_t r = read(fd_.fd(), buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return ErrnoError("tun read", errno);
        drained_.store(true, std::memory_order_relaxed);
        if (!wait) return LargeRead{};
        continue;
      }
      size_t len = static_cast<size_t>(r);
      if (len <= off::kVnetHdrLen) continue;
      off::VnetHdr h = off::DecodeVnetHdr(buf.data());
      LargeRead out{len, 1, off::kVnetHdrLen};
      if (h.gso_type == off::kVnetGsoTcpV4) {
        off::TsoPacket p;
        if (!off::ParseTso(buf.data() + off::kVnetHdrLen, len - off::kVnetHdrLen, h.gso_size, &p)) continue;
        out.packets = p.segments;
      } else if (h.gso_type != off::kVnetGsoNone) {
        continue;  // never offered to the kernel
      }
      return out;
    }
  }

  size_t CutLarge(std::span<const uint8_t> buf, size_t i, std::span<uint8_t> dst) const override {
    if (!vnet_ || buf.size() <= off::kVnetHdrLen) return 0;
    off::VnetHdr h = off::DecodeVnetHdr(buf.data());
    const uint8_t* pkt = buf.data() + off::kVnetHdrLen;
    size_t len = buf.size() - off::kVnetHdrLen;
    if (h.gso_type == off::kVnetGsoTcpV4) {
      off::TsoPacket p;
      if (!off::ParseTso(pkt, len, h.gso_size, &p) || i >= p.segments) return 0;
      return off::WriteSegment(p, i, dst.data(), dst.size());
    }
    if (h.gso_type != off::kVnetGsoNone || i != 0 || len > dst.size()) return 0;
    memcpy(dst.data(), pkt, len);
    if ((h.flags & off::kVnetNeedsCsum) && !off::CompleteChecksum(dst.data(), len, h.csum_start, h.csum_offset)) {
      return 0;
    }
    return len;
  }

 private:
  // Writes runs of one TCP flow as single super-packets, everything else one
  // by one, each gathered behind its built header: no payload is copied
  // before the kernel copies it. A lone packet's virtio-net header goes into
  // the bytes before offset when there is room.
  base::Result<int> WriteVnet(std::span<std::span<uint8_t>> bufs, size_t offset) {
    thread_local std::vector<iovec> iov(off::kMaxCoalesced + 1);
    uint8_t header[off::kVnetHdrLen + 120];
    std::vector<std::span<const uint8_t>>& pkts = WritePackets();
    pkts.clear();
    for (auto buf : bufs) {
      if (buf.size() < offset) return base::Errorf("tun write: buffer smaller than offset");
      pkts.emplace_back(buf.data() + offset, buf.size() - offset);
    }
    int written = 0;
    base::Error first;
    size_t i = 0;
    while (i < pkts.size()) {
      size_t run = off::CoalescableRun(std::span(pkts).subspan(i), 0xffff);
      size_t niov = 1;
      if (run > 1) {
        auto seg = std::span(pkts).subspan(i, run);
        size_t hlen = off::BuildCoalescedHeader(seg, header, sizeof(header));
        if (hlen == 0) {
          run = 1;
        } else {
          iov[0] = {header, hlen};
          size_t at = off::CoalescedPayloadOffset(seg);
          for (const auto& p : seg) {
            iov[niov++] = {const_cast<uint8_t*>(p.data() + at), p.size() - at};
          }
        }
      }
      if (run == 1) {
        uint8_t* data = const_cast<uint8_t*>(pkts[i].data());
        if (offset >= off::kVnetHdrLen) {
          off::EncodeVnetHdr({}, data - off::kVnetHdrLen);
          iov[0] = {data - off::kVnetHdrLen, off::kVnetHdrLen + pkts[i].size()};
        } else {
          off::EncodeVnetHdr({}, header);
          iov[0] = {header, off::kVnetHdrLen};
          iov[niov++] = {data, pkts[i].size()};
        }
      }
      auto err = WriteGathered(iov.data(), static_cast<int>(niov));
      if (err.Is(kErrTunClosed)) return err;
      if (err && !first) first = err;
      if (!err) written += static_cast<int>(run);
      i += run;
    }
    if (first) return first;
    return written;
  }

  static std::vector<std::span<const uint8_t>>& WritePackets() {
    thread_local std::vector<std::span<const uint8_t>> pkts;
    return pkts;
  }

  base::Error WriteOne(const uint8_t* data, size_t len) {
    iovec one{const_cast<uint8_t*>(data), len};
    return WriteGathered(&one, 1);
  }

  // One packet from n pieces: the TUN takes a write whole or not at all.
  base::Error WriteGathered(const iovec* iov, int n) {
    for (;;) {
      ssize_t r = writev(fd_.fd(), iov, n);
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto w = fd_.Wait(POLLOUT, -1);
        if (w == ClosableFd::WaitResult::kClosed) return kErrTunClosed;
        if (w == ClosableFd::WaitResult::kError) return ErrnoError("tun poll", errno);
        continue;
      }
      return ErrnoError("tun write", errno);
    }
  }

  std::string name_;
  int ctl_;
  bool vnet_;
  std::mutex read_mu_;
  std::atomic<bool> drained_{false};  // the last read found no packet
  std::vector<uint8_t> read_scratch_;
  LargeRead pending_;  // a large read in read_scratch_ that ReadVnet is handing out
  size_t pending_next_ = 0;
  ClosableFd fd_;
  TunEvents events_;
};

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTUN(std::string_view name, int mtu) {
  if (!IsValidInterfaceName(name)) return base::Errorf("invalid interface name %q", name);
  // First with the virtio-net header and TCP segmentation offload; a kernel
  // that refuses the offload gets a plain device.
  int fd = -1;
  bool vnet = false;
  ifreq ifr{};
  for (bool try_vnet : {true, false}) {
    fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open /dev/net/tun", errno);
    ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (try_vnet ? IFF_VNET_HDR : 0);
    memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int err = errno;
      close(fd);
      if (try_vnet && err == EINVAL) continue;
      return ErrnoError(base::Sprintf("create tun %q", name), err);
    }
    int hdr_len = static_cast<int>(off::kVnetHdrLen);
    if (!try_vnet || (ioctl(fd, TUNSETVNETHDRSZ, &hdr_len) == 0 &&
                      ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) == 0)) {
      vnet = try_vnet;
      break;
    }
    close(fd);
    fd = -1;
  }
  if (fd < 0) return base::Errorf("create tun %q: failed", name);
  // The kernel may have rewritten the name (it never does for a valid name, but
  // the descriptor is the truth).
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) {
    int err = errno;
    close(fd);
    return ErrnoError("socket", err);
  }
  auto tun = std::make_unique<LinuxTun>(actual, ctl, vnet);
  if (auto err = tun->Init(fd)) return err;
  if (mtu > 0) {
    auto set = InterfaceMTU(ctl, actual, mtu);
    if (!set.ok()) return base::Wrap(base::Sprintf("tun %q", actual), set.error());
  }
  tun->Events().Push(TunEvent::kUp);
  return std::unique_ptr<Tun>(std::move(tun));
}

}  // namespace cwent::platform
