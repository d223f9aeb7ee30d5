// A real run over a plain UDP socket against the Python test relay acting as
// reflector on two loopback addresses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/source_dir_for_test.h"
#include "netcheck/netcheck.h"
#include "platform/udp.h"
#include "relay/relay.h"

namespace cwent::netcheck {
namespace {

using base::Duration;

// Bindings straight over one UDP socket, as the overlay socket answers them
// but without its receive threads: this test reads its own answers.
class UdpBinder : public Binder {
 public:
  // Takes ownership of the socket, which closes with the binder; LocalPort() stays the same across
  // bindings.
  explicit UdpBinder(std::unique_ptr<platform::UdpConn> conn) : conn_(std::move(conn)) {}

  // Sends one request and reads until an answer with the same transaction id arrives or the
  // deadline passes. The request is not sent again, so a lost datagram ends as a timeout.
  base::Result<stun::AddrPort> Binding(const stun::AddrPort& reflector, Duration timeout) override {
    relay::BindingRequest req = relay::NewBindingRequest();
    if (auto err = conn_->SendTo(req.datagram, reflector.ip.As4(), reflector.port)) return err;
    // Fixed once after sending, so unrelated datagrams cannot stretch the wait.
    base::Monotonic deadline = base::Monotonic::Now().Add(timeout);
    std::array<uint8_t, 1500> buf{};
    for (;;) {
      auto got = conn_->ReceiveFrom(buf, deadline);
      if (!got.ok()) {
        // Gives the timeout the plain text the tests expect in the observation; other socket
        // errors pass through unchanged.
        if (got.error().Is(platform::kErrTimeout)) return base::Error::New("binding timeout");
        return got.error();
      }
      auto resp = relay::ParseBindingResponse(relay::ByteView(buf.data(), got->size));
      // Datagrams that do not parse or carry another id are dropped and the loop goes on. A late
      // answer to an earlier request on this shared socket therefore cannot be taken for the
      // current one.
      if (resp.ok() && resp->tx_id == req.tx_id) return resp->addr;
    }
  }
  uint16_t LocalPort() const override { return conn_->LocalPort(); }

 private:
  std::unique_ptr<platform::UdpConn> conn_;
};


// The test relay without a ticket secret (a reflector only), listening on the
// given addresses with ports of its choosing.
class Reflector {
 public:
  // Starts the relay on a thread and waits until it has reported an address for each host. If that
  // does not happen in time it returns with fewer endpoints, so callers must check the count
  // first.
  explicit Reflector(const std::vector<std::string>& hosts) {
    dir_ = ::testing::TempDir() + "/cwent_netcheck_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    std::string out = dir_ + "/out";
    // With exec the shell is replaced by Python, so cancelling the run reaches the relay itself
    // and not a shell in front of it.
    std::string cmd = "exec /usr/bin/python3 \"$0\" --quiet";
    // The script path is the first argument after the command string, which sh -c exposes as $0.
    // The empty slot is filled once the command is complete.
    std::vector<std::string> argv = {"/bin/sh", "-c", "", base::testing::SourceDir() + "/tests/fixtures/relay/relay_server.py"};
    for (const auto& h : hosts) {
      // The index is taken before the push: argv has four entries at first, so the first host is
      // $1. With two hosts the output file becomes $3.
      cmd += " --listen \"$" + std::to_string(argv.size() - 3) + "\"";
      argv.push_back(h + ":0");
    }
    cmd += " > \"$" + std::to_string(argv.size() - 3) + "\"";
    argv.push_back(out);
    argv[2] = cmd;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, argv] {
      base::ProcessOptions opts;
      opts.argv = argv;
      opts.ctx = ctx;
      (void)base::Run(opts);
    });
    // At most 400 waits of 25 ms, about ten seconds.
    for (int i = 0; i < 400 && endpoints_.size() < hosts.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto text = base::ReadFileNoFollow(out);
      if (!text.ok()) continue;
      // The file is read from its start each time, so earlier finds are cleared to avoid listing
      // them twice.
      endpoints_.clear();
      size_t at = 0;
      // Only lines that already end in a newline count, so a half-written port is never used.
      for (size_t nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text->substr(at, nl - at);
        if (line.rfind("listening ", 0) == 0) endpoints_.push_back(line.substr(10));
      }
    }
  }
  // Cancelling must come before the join, which waits for the relay to end. The directory goes
  // last, when nothing writes to it any more.
  ~Reflector() {
    cancel_();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  std::string dir_;
  std::vector<std::string> endpoints_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(ReflectorTest, TwoLoopbackReflectorsSeeOneMappingAndGiveEim) {
  Reflector refl({"127.0.0.1", "127.0.0.2"});
  ASSERT_EQ(refl.endpoints().size(), 2u) << "the test relay did not start";
  auto conn = platform::OpenUdp4(0);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  UdpBinder binder(std::move(*conn));
  uint16_t port = binder.LocalPort();
  std::string mapped = "127.0.0.1:" + std::to_string(port);  // the source the kernel picks for 127/8

  // The first reflector again, by name: looked up on this host, then asked
  // once only.
  std::string first = refl.endpoints()[0];
  Options opts;
  opts.Reflectors = refl.endpoints();
  // The third entry resolves to the same address and port as the first, so only two observations
  // are expected below.
  opts.Reflectors.push_back("localhost" + first.substr(first.rfind(':')));
  opts.Static = "127.0.0.1:" + std::to_string(port);  // the static endpoint outranks the same reflexive one
  opts.Timeout = Duration::Seconds(2);
  opts.Interfaces = [] {
    return base::Result<std::vector<Iface>>(std::vector<Iface>{
        {"lo", true, true, {*base::IPv4Prefix::Parse("127.0.0.1/8")}},
        {"lan0", true, false, {*base::IPv4Prefix::Parse("192.168.7.2/24")}},
    });
  };

  auto r = netcheck::Run(binder, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->NAT, "eim");
  EXPECT_EQ(r->Port, port);
  ASSERT_EQ(r->Reflexive.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r->Reflexive[i].Reflector, refl.endpoints()[i]);
    EXPECT_EQ(r->Reflexive[i].Mapped, mapped);
    EXPECT_EQ(r->Reflexive[i].Error, "");
    EXPECT_GT(r->Reflexive[i].RTTMs, 0);
  }
  EXPECT_EQ(r->Candidates, (std::vector<model::Candidate>{{mapped, "static"},
                                                          {"192.168.7.2:" + std::to_string(port), "local"}}));

  // Without the static endpoint the mapping is listed as reflexive.
  opts.Static.clear();
  // The same socket is used again, so the port and the expected mapping still hold.
  r = netcheck::Run(binder, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->NAT, "eim");
  EXPECT_EQ(r->Candidates, (std::vector<model::Candidate>{{mapped, "reflexive"},
                                                          {"192.168.7.2:" + std::to_string(port), "local"}}));
}

TEST(ReflectorTest, SilentReflectorTimesOutAndTheOtherStillAnswers) {
  Reflector refl({"127.0.0.2"});
  ASSERT_EQ(refl.endpoints().size(), 1u) << "the test relay did not start";
  // Held until the test ends, which keeps the port taken so that nothing else can answer on it.
  auto silent = platform::OpenUdp4(0);  // bound, never answers
  ASSERT_TRUE(silent.ok());
  auto conn = platform::OpenUdp4(0);
  ASSERT_TRUE(conn.ok());
  UdpBinder binder(std::move(*conn));

  Options opts;
  std::string quiet = "127.0.0.1:" + std::to_string((*silent)->LocalPort());
  opts.Reflectors = {quiet, refl.endpoints()[0]};
  opts.Timeout = Duration::Milliseconds(200);
  opts.Interfaces = [] { return base::Result<std::vector<Iface>>(std::vector<Iface>{}); };
  auto start = base::Monotonic::Now();
  auto r = netcheck::Run(binder, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_LT(base::Monotonic::Now().Since(start), Duration::Seconds(10));  // no wait far beyond the time-out
  ASSERT_EQ(r->Reflexive.size(), 2u);
  EXPECT_EQ(r->Reflexive[0].Reflector, quiet);
  EXPECT_EQ(r->Reflexive[0].Error, "binding timeout");
  EXPECT_EQ(r->Reflexive[1].Mapped, "127.0.0.1:" + std::to_string(binder.LocalPort()));
  // Only one reflector answered, and a single mapping is not enough to classify the NAT.
  EXPECT_EQ(r->NAT, "unknown");
}

}  // namespace
}  // namespace cwent::netcheck
