// ICMP echo on Linux: an ICMP datagram socket ("ping socket", allowed when
// the process's group is inside net.ipv4.ping_group_range), else a raw ICMP
// socket. A raw socket sees every ICMP packet of the host, so replies are
// matched by identifier, sequence number and source; a datagram socket's
// identifier is chosen and filtered by the kernel, leaving sequence and
// source to check.
//
// ICMP errors about our request (unreachable, time exceeded, ...) end the
// echo early with the status number IcmpSendEcho would report, so both
// platforms describe a refused echo alike.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/ipv4.h"
#include "platform/icmp.h"
#include "platform/linux/fd_util.h"
#include "platform/poll_wait.h"

namespace cwent::platform {

namespace {

using linux_internal::UniqueFd;

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestUnreachable = 3;
constexpr uint8_t kSourceQuench = 4;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kParameterProblem = 12;
constexpr size_t kIcmpHeaderLen = 8;

// IcmpSendEcho's IP_STATUS values for ICMP errors.
int ipStatusFor(uint8_t type, uint8_t code) {
  switch (type) {
    case kDestUnreachable:
      switch (code) {
        case 0: return 11002;  // IP_DEST_NET_UNREACHABLE
        case 2: return 11004;  // IP_DEST_PROT_UNREACHABLE
        case 3: return 11005;  // IP_DEST_PORT_UNREACHABLE
        case 4: return 11009;  // IP_PACKET_TOO_BIG
        default: return 11003;  // IP_DEST_HOST_UNREACHABLE
      }
    case kTimeExceeded: return code == 1 ? 11014 : 11013;  // IP_TTL_EXPIRED_REASSEM / _TRANSIT
    case kParameterProblem: return 11015;                  // IP_PARAM_PROBLEM
    case kSourceQuench: return 11016;                      // IP_SOURCE_QUENCH
    default: return 11050;                                 // IP_GENERAL_FAILURE
  }
}

std::string errnoText(int err) {
  // ErrnoError gives "<op>: <text>" with Go's lower-cased start.
  std::string s = linux_internal::ErrnoError("x", err).message();
  return s.substr(3);
}

EchoResult fail(std::string text) {
  EchoResult r;
  r.failure = std::move(text);
  return r;
}

uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Sequence numbers are unique within the process, so parallel echoes to the
// same target never take each other's replies.
uint16_t nextSequence() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(std::random_device{}())};
  return static_cast<uint16_t>(seq.fetch_add(1));
}

uint16_t randomIdentifier() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

struct Request {
  bool raw = false;
  uint32_t dst = 0;  // network order
  uint16_t id = 0;   // raw sockets only
  uint16_t seq = 0;
};

// What one received ICMP message means for our request.
enum class Match { kOther, kReply, kError };

// icmp points at an ICMP message from src. An echo reply must carry our
// sequence number (and identifier on a raw socket) and come from the target;
// an error must quote our request.
Match classify(const Request& req, uint32_t src, const uint8_t* icmp, size_t len, int* status) {
  if (len < kIcmpHeaderLen) return Match::kOther;
  const uint8_t type = icmp[0];
  if (type == kEchoReply) {
    if (src != req.dst || get16(icmp + 6) != req.seq) return Match::kOther;
    if (req.raw && get16(icmp + 4) != req.id) return Match::kOther;
    return Match::kReply;
  }
  if (!req.raw) return Match::kOther;  // datagram sockets get errors through the error queue
  if (type != kDestUnreachable && type != kTimeExceeded && type != kParameterProblem && type != kSourceQuench) {
    return Match::kOther;
  }
  // The error quotes the original IP header and the first 8 bytes of our echo.
  const uint8_t* inner = icmp + kIcmpHeaderLen;
  size_t inner_len = len - kIcmpHeaderLen;
  if (inner_len < sizeof(iphdr)) return Match::kOther;
  iphdr ip;
  std::memcpy(&ip, inner, sizeof(ip));
  const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
  if (ip.protocol != IPPROTO_ICMP || ip.daddr != req.dst || ihl < sizeof(iphdr) || inner_len < ihl + kIcmpHeaderLen) {
    return Match::kOther;
  }
  const uint8_t* orig = inner + ihl;
  if (orig[0] != kEchoRequest || get16(orig + 4) != req.id || get16(orig + 6) != req.seq) return Match::kOther;
  *status = ipStatusFor(type, icmp[1]);
  return Match::kError;
}

// Reads one entry of a datagram socket's error queue. Returns true when it
// concerns our request and ends the echo (result filled in).
bool readErrorQueue(int fd, const Request& req, EchoResult* result) {
  uint8_t data[576];
  uint8_t control[512];
  sockaddr_in dst{};
  iovec iov{data, sizeof(data)};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof(dst);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return false;
  const sock_extended_err* ee = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    }
  }
  if (!ee) return false;
  // The queued packet is our own request as sent.
  if (dst.sin_addr.s_addr != req.dst || static_cast<size_t>(n) < kIcmpHeaderLen || get16(data + 6) != req.seq) {
    return false;
  }
  if (ee->ee_origin == SO_EE_ORIGIN_ICMP) {
    *result = fail(base::Sprintf("ICMP status %d", ipStatusFor(ee->ee_type, ee->ee_code)));
  } else {
    *result = fail("no reply: " + errnoText(static_cast<int>(ee->ee_errno)));
  }
  return true;
}

// Opens the socket: datagram first, raw when datagram ICMP is not allowed.
// Returns -1 and sets *err (the datagram socket's errno) when neither opens.
int openSocket(bool* raw, int* err) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    *raw = false;
    return fd;
  }
  *err = errno;
  fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    *raw = true;
    return fd;
  }
  return -1;
}

}  // namespace

EchoResult EchoOnce(const std::string& target, std::string_view payload, base::Duration timeout) {
  base::Result<base::IPv4Addr> addr = base::IPv4Addr::Parse(target);
  if (!addr.ok()) return fail("not an IPv4 address: " + target);

  Request req;
  int open_err = 0;
  UniqueFd fd(openSocket(&req.raw, &open_err));
  if (fd.get() < 0) return fail("no reply: " + errnoText(open_err));
  req.dst = htonl(addr->value());
  req.seq = nextSequence();
  req.id = req.raw ? randomIdentifier() : 0;

  if (req.raw) {
    // Only the types that can answer an echo wake us.
    icmp_filter filter{};
    filter.data = ~((1u << kEchoReply) | (1u << kDestUnreachable) | (1u << kSourceQuench) | (1u << kTimeExceeded) |
                    (1u << kParameterProblem));
    setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
  } else {
    int on = 1;
    setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  }

  std::vector<uint8_t> packet(kIcmpHeaderLen + payload.size());
  packet[0] = kEchoRequest;
  packet[4] = static_cast<uint8_t>(req.id >> 8);
  packet[5] = static_cast<uint8_t>(req.id);
  packet[6] = static_cast<uint8_t>(req.seq >> 8);
  packet[7] = static_cast<uint8_t>(req.seq);
  std::memcpy(packet.data() + kIcmpHeaderLen, payload.data(), payload.size());
  // The kernel fills in identifier and checksum on a datagram socket.
  if (req.raw) {
    uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = req.dst;
  const base::Monotonic start = base::Monotonic::Now();
  const base::Monotonic deadline = start.Add(base::Duration::Milliseconds(timeout.milliseconds()));
  ssize_t sent;
  do {
    sent = sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail("no reply: " + errnoText(errno));

  uint8_t buf[1500];
  for (;;) {
    const std::optional<int> wait_ms = poll_internal::WaitMs(deadline);
    if (!wait_ms) return fail("timed out");
    pollfd p{fd.get(), POLLIN, 0};
    int n = poll(&p, 1, *wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("no reply: " + errnoText(errno));
    }
    if (n == 0) continue;
    if (!req.raw && (p.revents & POLLERR)) {
      EchoResult r;
      if (readErrorQueue(fd.get(), req, &r)) return r;
      if (!(p.revents & POLLIN)) continue;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(fd.get(), buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    const base::Monotonic at = base::Monotonic::Now();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // The error queue already told what this pending error is about.
      if (!req.raw && (errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED ||
                       errno == EPROTO || errno == EMSGSIZE)) {
        continue;
      }
      return fail("no reply: " + errnoText(errno));
    }
    const uint8_t* icmp = buf;
    size_t len = static_cast<size_t>(got);
    if (req.raw) {
      // Raw sockets deliver the IP header too.
      if (len < sizeof(iphdr)) continue;
      const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (ihl < sizeof(iphdr) || len < ihl) continue;
      icmp += ihl;
      len -= ihl;
    }
    int status = 0;
    switch (classify(req, from.sin_addr.s_addr, icmp, len, &status)) {
      case Match::kReply: {
        EchoResult r;
        r.rtt_ms = at.Since(start).milliseconds();
        return r;
      }
      case Match::kError:
        return fail(base::Sprintf("ICMP status %d", status));
      case Match::kOther:
        break;
    }
  }
}

}  // namespace cwent::platform
