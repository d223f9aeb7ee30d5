#pragma once

// Test scaffolding (header only, for tests): three network namespaces with
// ICMP echo responders that answer after a set delay, for probing real
// sockets without touching any outside address. Needs root.
//
//   A (prober) up0 10.201.1.1/24 ---- dn0 10.201.1.2/24  B  (replies after 50 ms)
//                                          10.201.1.3       decoy: answers every echo to .2 at
//                                                           once from .3 (a reply from the wrong source)
//                                          10.201.1.4       never answers
//              10.201.9.0/24 via B                          B: "unreachable" route, ICMP host unreachable
//              up1 10.201.2.1/24 ---- dn1 10.201.2.2/24  C  (replies after 200 ms)
//
// The kernel's own echo replies are off in B and C; the responders answer
// instead. The kernel here has no netem, so delay is made in user space.

#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cwent::platform::testing {

inline bool RunQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs f on a fresh thread inside the named network namespace and returns
// its result. Threads that f starts inherit the namespace.
template <class F>
auto RunInNetns(const std::string& ns, F&& f) -> decltype(f()) {
  decltype(f()) out{};
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    out = f();
  });
  t.join();
  return out;
}

// Answers echo requests sent to answer_addr after delay, from answer_addr;
// with a decoy address, first sends an immediate copy of the reply from there.
class DelayedResponder {
 public:
  DelayedResponder(std::string ns, std::string answer_addr, std::chrono::milliseconds delay, std::string decoy_addr = "")
      : ns_(std::move(ns)), answer_(std::move(answer_addr)), decoy_(std::move(decoy_addr)), delay_(delay) {}
  ~DelayedResponder() { Stop(); }

  // Returns once the sockets are open.
  bool Start() {
    int ready = 0;  // 1 ok, -1 failed
    thread_ = std::jthread([this, &ready](std::stop_token stop) {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      int rx = ok ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1;
      int tx = ok ? boundRaw(answer_) : -1;
      int dx = ok && !decoy_.empty() ? boundRaw(decoy_) : -1;
      ok = rx >= 0 && tx >= 0 && (decoy_.empty() || dx >= 0);
      if (ok) {
        icmp_filter f{};
        f.data = ~(1u << ICMP_ECHO);
        setsockopt(rx, SOL_RAW, ICMP_FILTER, &f, sizeof(f));
      }
      {
        std::lock_guard lock(mu_);
        ready = ok ? 1 : -1;
      }
      cv_.notify_all();
      if (ok) loop(stop, rx, tx, dx);
      for (int s : {rx, tx, dx}) {
        if (s >= 0) close(s);
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready != 0; });
    return ready == 1;
  }

  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> reply;
  };

  static int boundRaw(const std::string& addr) {
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(s);
      return -1;
    }
    // Send only: let nothing queue up on it.
    icmp_filter f{};
    f.data = ~0u;
    setsockopt(s, SOL_RAW, ICMP_FILTER, &f, sizeof(f));
    return s;
  }

  static uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  }

  static void send(int s, const Pending& p) {
    sendto(s, p.reply.data(), p.reply.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof(p.to));
  }

  void loop(std::stop_token& stop, int rx, int tx, int dx) {
    in_addr answer{};
    inet_pton(AF_INET, answer_.c_str(), &answer);
    std::deque<Pending> queue;  // due times only grow: one fixed delay
    uint8_t buf[1500];
    while (!stop.stop_requested()) {
      int wait_ms = 10;
      auto now = std::chrono::steady_clock::now();
      while (!queue.empty() && queue.front().due <= now) {
        send(tx, queue.front());
        queue.pop_front();
      }
      if (!queue.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now).count() + 1;
        if (left < wait_ms) wait_ms = static_cast<int>(left);
      }
      pollfd pfd{rx, POLLIN, 0};
      if (poll(&pfd, 1, wait_ms) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      iphdr ip;
      std::memcpy(&ip, buf, sizeof(ip));
      size_t ihl = static_cast<size_t>(ip.ihl) * 4;
      if (ip.daddr != answer.s_addr || static_cast<size_t>(n) < ihl + 8 || buf[ihl] != ICMP_ECHO) continue;
      Pending p;
      p.due = std::chrono::steady_clock::now() + delay_;
      p.to = from;
      p.reply.assign(buf + ihl, buf + n);
      p.reply[0] = ICMP_ECHOREPLY;
      p.reply[2] = p.reply[3] = 0;
      uint16_t sum = checksum(p.reply.data(), p.reply.size());
      p.reply[2] = static_cast<uint8_t>(sum >> 8);
      p.reply[3] = static_cast<uint8_t>(sum);
      if (dx >= 0) send(dx, p);
      queue.push_back(std::move(p));
    }
  }

  std::string ns_, answer_, decoy_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::jthread thread_;
};

class EchoLab {
 public:
  static constexpr const char* kProberB = "10.201.1.1";
  static constexpr const char* kTargetB = "10.201.1.2";   // 50 ms
  static constexpr const char* kDecoyB = "10.201.1.3";
  static constexpr const char* kSilentB = "10.201.1.4";   // no reply
  static constexpr const char* kTargetC = "10.201.2.2";   // 200 ms
  static constexpr const char* kUnreachable = "10.201.9.9";
  static constexpr int kDelayB = 50;
  static constexpr int kDelayC = 200;

  EchoLab() {
    std::string suffix = "pe" + std::to_string(getpid());
    a_ = suffix + "a";
    b_ = suffix + "b";
    c_ = suffix + "c";
  }
  ~EchoLab() { Teardown(); }
  EchoLab(const EchoLab&) = delete;
  EchoLab& operator=(const EchoLab&) = delete;

  // Builds the namespaces; false (with what failed in error()) when it cannot.
  bool Setup() {
    RemoveStale();
    attempted_ = true;
    const std::vector<std::string> cmds = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip netns add " + c_,
        "ip link add up0 netns " + a_ + " type veth peer name dn0 netns " + b_,
        "ip link add up1 netns " + a_ + " type veth peer name dn1 netns " + c_,
        "ip -n " + a_ + " addr add 10.201.1.1/24 dev up0",
        "ip -n " + a_ + " addr add 10.201.2.1/24 dev up1",
        "ip -n " + b_ + " addr add 10.201.1.2/24 dev dn0",
        "ip -n " + b_ + " addr add 10.201.1.3/24 dev dn0",
        "ip -n " + b_ + " addr add 10.201.1.4/24 dev dn0",
        "ip -n " + c_ + " addr add 10.201.2.2/24 dev dn1",
        "ip -n " + a_ + " link set up0 up",
        "ip -n " + a_ + " link set up1 up",
        "ip -n " + b_ + " link set dn0 up",
        "ip -n " + c_ + " link set dn1 up",
        "ip -n " + a_ + " route add 10.201.9.0/24 via 10.201.1.2",
        "ip -n " + b_ + " route add unreachable 10.201.9.0/24",
        "ip netns exec " + b_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + b_ + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1",
        "ip netns exec " + c_ + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1",
    };
    for (const std::string& c : cmds) {
      if (!RunQuiet(c)) {
        error_ = "failed: " + c;
        return false;
      }
    }
    responder_b_ = std::make_unique<DelayedResponder>(b_, kTargetB, std::chrono::milliseconds(kDelayB), kDecoyB);
    responder_c_ = std::make_unique<DelayedResponder>(c_, kTargetC, std::chrono::milliseconds(kDelayC));
    if (!responder_b_->Start() || !responder_c_->Start()) {
      error_ = "responders did not start";
      return false;
    }
    return true;
  }

  // Datagram ICMP sockets allowed (or not) in the prober's namespace.
  bool AllowPingSockets(bool allow) {
    return RunQuiet("ip netns exec " + a_ + " sysctl -qw net.ipv4.ping_group_range='" +
                    std::string(allow ? "0 2147483647" : "1 0") + "'");
  }

  void Teardown() {
    if (responder_b_) responder_b_->Stop();
    if (responder_c_) responder_c_->Stop();
    if (!attempted_) return;
    for (const std::string& ns : {a_, b_, c_}) RunQuiet("ip netns del " + ns);
    attempted_ = false;
  }

  const std::string& prober() const { return a_; }
  const std::string& error() const { return error_; }

 private:
  // Namespaces left by an earlier run of this scaffolding that died.
  static void RemoveStale() {
    DIR* d = opendir("/var/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 4 || name.rfind("pe", 0) != 0) continue;
      std::string digits = name.substr(2, name.size() - 3);
      char last = name.back();
      if (digits.find_first_not_of("0123456789") != std::string::npos || (last != 'a' && last != 'b' && last != 'c')) {
        continue;
      }
      if (access(("/proc/" + digits).c_str(), F_OK) != 0 || std::stol(digits) == getpid()) stale.push_back(name);
    }
    closedir(d);
    for (const std::string& s : stale) RunQuiet("ip netns del " + s);
  }

  std::string a_, b_, c_;
  std::string error_;
  bool attempted_ = false;
  std::unique_ptr<DelayedResponder> responder_b_, responder_c_;
};

}  // namespace cwent::platform::testing
