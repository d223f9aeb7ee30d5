// cwent-wgdev [--overlay] [--dns-zones FILE] <interface>: our userspace
// WireGuard device on a TUN of that name, configured through the text
// configuration socket exactly like wireguard-go (`wg set`, `wg show`, `ip`).
// Runs until SIGINT or SIGTERM. --overlay carries the tunnel over the node's
// overlay socket instead of the standard UDP transport. With --dns-zones the
// TUN is wrapped by the DNS interception device, answering the zones of the
// networks listed in FILE.
// SIGUSR1 expires every peer's current keypairs, so the next packet starts a
// handshake from this side. A Linux test program: it waits for signals with
// sigwait.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dns/device.h"
#include "overlaysock/overlaysock.h"
#include "platform/wgdev.h"
#include "wireguard/device.h"
#include "zones.h"

namespace {

using namespace cwent;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Expires the keypairs of every peer the device lists.
void ExpireAll(wireguard::Device& dev) {
  auto conf = dev.IpcGet();
  if (!conf.ok()) {
    std::fprintf(stderr, "expire: %s\n", conf.error().message().c_str());
    return;
  }
  constexpr std::string_view kKey = "public_key=";
  size_t pos = 0;
  while (pos < conf->size()) {
    size_t end = conf->find('\n', pos);
    if (end == std::string::npos) end = conf->size();
    std::string_view line(conf->data() + pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kKey.size()) != kKey || line.size() != kKey.size() + 64) continue;
    std::array<uint8_t, 32> key{};
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; ++i) {
      int hi = HexDigit(line[kKey.size() + 2 * i]), lo = HexDigit(line[kKey.size() + 2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok) continue;
    if (auto err = dev.ExpireCurrentKeypairs(key)) std::fprintf(stderr, "expire: %s\n", err.message().c_str());
  }
}

// One text-configuration client.
struct Conn {
  std::unique_ptr<platform::Stream> stream;
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::string zones_file;
  bool overlay = false;
  int first = 1;
  for (; first < argc - 1; ++first) {
    std::string_view a = argv[first];
    if (a == "--overlay") {
      overlay = true;
    } else if (a == "--dns-zones" && first + 2 < argc) {
      zones_file = argv[++first];
    } else {
      break;
    }
  }
  if (argc != first + 1) {
    std::fprintf(stderr, "usage: %s [--overlay] [--dns-zones FILE] <interface>\n", argv[0]);
    return 2;
  }
  std::string name = argv[first];
  if (!platform::IsValidInterfaceName(name)) {
    std::fprintf(stderr, "invalid interface name\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the main loop's sigwait sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::shared_ptr<dns::Resolver> resolver;
  if (!zones_file.empty()) {
    auto r = wgdev::LoadZones(zones_file);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    resolver = *r;
  }
  auto tun = platform::CreateTUN(name, 1420);
  if (!tun.ok()) {
    std::fprintf(stderr, "create tun: %s\n", tun.error().message().c_str());
    return 1;
  }
  wireguard::Logger logger;
  logger.prefix = "(" + name + ") ";
  // The device puts the prefix in front of every line itself.
  logger.errorf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto bind = overlay ? overlaysock::DeviceBind(overlaysock::New([prefix = logger.prefix](const std::string& line) {
                          std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
                        }))
                      : platform::NewStdBind();
  auto dev = wireguard::Device::New(dns::Wrap(std::move(*tun), resolver), std::move(bind), logger);
  if (auto err = dev->Up()) {
    std::fprintf(stderr, "up: %s\n", err.message().c_str());
    dev->Close();
    return 1;
  }
  auto listener = platform::ListenUAPI(name);
  if (!listener.ok()) {
    std::fprintf(stderr, "uapi: %s\n", listener.error().message().c_str());
    dev->Close();
    return 1;
  }

  std::mutex mu;
  std::list<Conn> conns;
  std::atomic<bool> stopping{false};
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*listener)->Accept();
      if (!c.ok()) {
        if (c.error().Is(platform::kErrClosed)) return;
        std::fprintf(stderr, "uapi accept: %s\n", c.error().message().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done.load()) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      if (stopping.load()) return;
      Conn& conn = conns.emplace_back();
      conn.stream = std::move(*c);
      conn.thread = std::thread([&dev, &conn] {
        dev->ServeUAPI(*conn.stream);
        conn.stream->Close();
        conn.done.store(true);
      });
    }
  });
  std::fprintf(stderr, "(%s) device up, uapi at %s\n", name.c_str(), (*listener)->Address().c_str());

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      ExpireAll(*dev);
      continue;
    }
    break;
  }
  stopping.store(true);

  (*listener)->Close();
  acceptor.join();
  {
    std::lock_guard lk(mu);
    for (auto& c : conns) c.stream->Close();
  }
  for (auto& c : conns) c.thread.join();
  dev->Close();
  std::fprintf(stderr, "(%s) shut down\n", name.c_str());
  return 0;
}
