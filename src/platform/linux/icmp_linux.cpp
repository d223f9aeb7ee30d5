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

#include <algorithm>
#include <atomic>
#include <functional>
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

// A request of a burst: sent at start, answered or failed once done.
struct Pending {
  Request req;
  base::Monotonic start, deadline;
  bool done = false;
  EchoResult result;
};

// Reads one entry of a datagram socket's error queue. Returns the request of
// reqs it concerns (which it ends with its result), or null.
Pending* readErrorQueue(int fd, std::vector<Pending>& reqs) {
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
  if (n < 0) return nullptr;
  const sock_extended_err* ee = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    }
  }
  if (!ee || static_cast<size_t>(n) < kIcmpHeaderLen) return nullptr;
  // The queued packet is our own request as sent.
  for (Pending& p : reqs) {
    if (p.done || dst.sin_addr.s_addr != p.req.dst || get16(data + 6) != p.req.seq) continue;
    if (ee->ee_origin == SO_EE_ORIGIN_ICMP) {
      p.result = fail(base::Sprintf("ICMP status %d", ipStatusFor(ee->ee_type, ee->ee_code)));
    } else {
      p.result = fail("no reply: " + errnoText(static_cast<int>(ee->ee_errno)));
    }
    p.done = true;
    return &p;
  }
  return nullptr;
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
  std::vector<EchoResult> r = EchoBurst(target, payload, 1, base::Duration(), timeout, {});
  return r.empty() ? fail("timed out") : std::move(r[0]);
}

std::vector<EchoResult> EchoBurst(const std::string& target, std::string_view payload, int count,
                                  base::Duration interval, base::Duration timeout,
                                  const std::function<bool()>& stopped) {
  std::vector<EchoResult> out;
  if (count < 1) return out;
  base::Result<base::IPv4Addr> addr = base::IPv4Addr::Parse(target);
  if (!addr.ok()) {
    out.assign(static_cast<size_t>(count), fail("not an IPv4 address: " + target));
    return out;
  }

  bool raw = false;
  int open_err = 0;
  UniqueFd fd(openSocket(&raw, &open_err));
  if (fd.get() < 0) {
    out.assign(static_cast<size_t>(count), fail("no reply: " + errnoText(open_err)));
    return out;
  }
  if (raw) {
    // Only the types that can answer an echo wake us.
    icmp_filter filter{};
    filter.data = ~((1u << kEchoReply) | (1u << kDestUnreachable) | (1u << kSourceQuench) | (1u << kTimeExceeded) |
                    (1u << kParameterProblem));
    setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
  } else {
    int on = 1;
    setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  }
  const uint16_t id = raw ? randomIdentifier() : 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr->value());
  const base::Duration wait = base::Duration::Milliseconds(timeout.milliseconds());

  std::vector<Pending> reqs;
  reqs.reserve(static_cast<size_t>(count));
  std::vector<uint8_t> packet(kIcmpHeaderLen + payload.size());
  // Each echo starts interval after the one before (the first at once) and
  // waits for its own reply until its own deadline, as if each had a socket.
  auto send = [&] {
    Pending p;
    p.req = Request{raw, to.sin_addr.s_addr, id, nextSequence()};
    std::fill(packet.begin(), packet.end(), 0);
    packet[0] = kEchoRequest;
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    packet[6] = static_cast<uint8_t>(p.req.seq >> 8);
    packet[7] = static_cast<uint8_t>(p.req.seq);
    std::memcpy(packet.data() + kIcmpHeaderLen, payload.data(), payload.size());
    // The kernel fills in identifier and checksum on a datagram socket.
    if (raw) {
      uint16_t sum = checksum(packet.data(), packet.size());
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
    }
    p.start = base::Monotonic::Now();
    p.deadline = p.start.Add(wait);
    ssize_t sent;
    // An ICMP error about an earlier echo of the burst that has not been
    // read yet is reported by the next send once; it is not about this one.
    bool retried = reqs.empty();
    for (;;) {
      sent = sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      if (sent >= 0 || errno == EINTR) {
        if (sent >= 0) break;
        continue;
      }
      if (retried || !(errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED || errno == EPROTO ||
                       errno == EMSGSIZE)) {
        break;
      }
      retried = true;
    }
    if (sent < 0) {
      p.result = fail("no reply: " + errnoText(errno));
      p.done = true;
    }
    reqs.push_back(std::move(p));
  };
  // An answer for a request whose time is up counts as none: its deadline
  // decides, as a socket of its own would have.
  auto expire = [&](base::Monotonic now) {
    for (Pending& p : reqs) {
      if (!p.done && now >= p.deadline) {
        p.result = fail("timed out");
        p.done = true;
      }
    }
  };

  auto failPending = [&](const std::string& why) {
    for (Pending& p : reqs) {
      if (p.done) continue;
      p.result = fail(why);
      p.done = true;
    }
  };

  bool sending = true;
  uint8_t buf[1500];
  for (;;) {
    base::Monotonic now = base::Monotonic::Now();
    if (sending && static_cast<int>(reqs.size()) < count &&
        (reqs.empty() || interval <= base::Duration() || now >= reqs.back().start.Add(interval))) {
      if (stopped && stopped()) {
        sending = false;
      } else {
        send();
        continue;
      }
    }
    if (static_cast<int>(reqs.size()) >= count) sending = false;
    expire(now);
    std::optional<base::Monotonic> wake;
    for (const Pending& p : reqs) {
      if (!p.done && (!wake || p.deadline < *wake)) wake = p.deadline;
    }
    if (sending) {
      base::Monotonic next = reqs.back().start.Add(interval);
      if (!wake || next < *wake) wake = next;
    }
    if (!wake) break;  // every request answered or failed, none to send
    const std::optional<int> wait_ms = poll_internal::WaitMs(*wake);
    if (!wait_ms) continue;
    pollfd pfd{fd.get(), POLLIN, 0};
    int n = poll(&pfd, 1, *wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = "no reply: " + errnoText(errno);
      failPending(why);
      break;
    }
    if (n == 0) continue;
    if (!raw && (pfd.revents & POLLERR)) {
      readErrorQueue(fd.get(), reqs);
      if (!(pfd.revents & POLLIN)) continue;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(fd.get(), buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    const base::Monotonic at = base::Monotonic::Now();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // The error queue already told what this pending error is about.
      if (!raw && (errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED || errno == EPROTO ||
                   errno == EMSGSIZE)) {
        continue;
      }
      const std::string why = "no reply: " + errnoText(errno);
      failPending(why);
      break;
    }
    const uint8_t* icmp = buf;
    size_t len = static_cast<size_t>(got);
    if (raw) {
      // Raw sockets deliver the IP header too.
      if (len < sizeof(iphdr)) continue;
      const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (ihl < sizeof(iphdr) || len < ihl) continue;
      icmp += ihl;
      len -= ihl;
    }
    for (Pending& p : reqs) {
      if (p.done || at >= p.deadline) continue;
      int status = 0;
      Match m = classify(p.req, from.sin_addr.s_addr, icmp, len, &status);
      if (m == Match::kReply) {
        p.result.rtt_ms = at.Since(p.start).milliseconds();
        p.done = true;
        break;
      }
      if (m == Match::kError) {
        p.result = fail(base::Sprintf("ICMP status %d", status));
        p.done = true;
        break;
      }
    }
  }
  for (Pending& p : reqs) out.push_back(std::move(p.result));
  return out;
}

}  // namespace cwent::platform
