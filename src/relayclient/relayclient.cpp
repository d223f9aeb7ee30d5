#include "relayclient/relayclient.h"

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/netif.h"
#include "platform/udp.h"
#include "relay/relay.h"
#include "stun/addr.h"

namespace cwent::relayclient {
namespace {

const base::Error kErrSocketClosed = base::Error::New("use of closed network connection");

constexpr size_t kBufferSize = 65535;
// How long a blocked read waits before it looks whether its socket was
// closed; the UDP seam's close does not wake a reader on another thread.
constexpr base::Duration kReadSlice = base::Duration::Milliseconds(100);
constexpr base::Duration kResolveTimeout = base::Duration::Seconds(5);

const base::IPv4Addr kLoopback(0x7f000001);

// A UDP socket that one thread reads while others send to it and close it.
// Close only marks it: the reader notices within one read slice, and the
// descriptor goes when the last holder lets go, so no thread ever uses a
// descriptor number that was closed under it.
class Socket {
 public:
  explicit Socket(std::unique_ptr<platform::UdpConn> conn) : conn_(std::move(conn)) {}

  uint16_t LocalPort() const { return conn_->LocalPort(); }

  base::Error SendTo(std::span<const uint8_t> data, base::IPv4Addr ip, uint16_t port) {
    if (closed_.load()) return kErrSocketClosed;
    return conn_->SendTo(data, ip, port);
  }

  base::Result<platform::UdpConn::Received> Receive(std::span<uint8_t> buf, std::optional<base::Monotonic> deadline) {
    for (;;) {
      if (closed_.load()) return kErrSocketClosed;
      base::Monotonic slice = base::Monotonic::Now().Add(kReadSlice);
      bool last = deadline && *deadline <= slice;
      auto got = conn_->ReceiveFrom(buf, last ? *deadline : slice);
      if (got.ok() || !got.error().Is(platform::kErrTimeout) || last) {
        if (closed_.load()) return kErrSocketClosed;
        return got;
      }
    }
  }

  void Close() { closed_.store(true); }

 private:
  std::unique_ptr<platform::UdpConn> conn_;
  std::atomic<bool> closed_{false};
};

using SocketPtr = std::shared_ptr<Socket>;
using Key = std::array<uint8_t, relay::kKeySize>;

class ClientImpl : public Client {
 public:
  ClientImpl(std::shared_ptr<TicketIssuer> issuer, std::string node_id, std::string node_token,
             model::RelayInfo info, int wg_port, Timings timings, std::shared_ptr<base::Logger> log)
      : control_(std::move(issuer)),
        node_id_(std::move(node_id)),
        node_token_(std::move(node_token)),
        info_(std::move(info)),
        wg_port_(static_cast<uint16_t>(wg_port)),
        timings_(timings),
        clock_(timings.clock ? *timings.clock : base::SystemClock()),
        log_(std::move(log)) {}

  ~ClientImpl() override {
    Close();
    if (run_thread_.joinable()) run_thread_.join();
    for (auto& [id, p] : proxies_) {
      if (p->thread.joinable()) p->thread.join();
    }
  }

  void Start() override {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
    run_thread_ = std::thread([this] { run(); });
  }

  base::Result<std::string> EnsureProxy(const std::string& peer_id) override {
    std::lock_guard lk(mu_);
    (void)awaitLocked(peer_id);
    auto it = proxies_.find(peer_id);
    if (it != proxies_.end()) return it->second->addr;
    // A proxy made now would never be closed.
    if (closed_) return base::Error::New("relay client closed");
    // Loopback only: what reaches a proxy is sent on to the peer as ours.
    auto conn = platform::OpenUdp4(0, kLoopback);
    if (!conn.ok()) return conn.error();
    auto p = std::make_unique<Proxy>();
    p->peer_id = peer_id;
    p->conn = std::make_shared<Socket>(std::move(*conn));
    p->addr = base::Sprintf("127.0.0.1:%d", p->conn->LocalPort());
    p->thread = std::thread([this, peer_id, sock = p->conn] { loop(peer_id, sock); });
    std::string addr = p->addr;
    proxies_.emplace(peer_id, std::move(p));
    return addr;
  }

  ProbeResult Probe(const std::string& peer_id, base::Duration timeout) override {
    ProbeResult out;
    if (peer_id.empty()) {
      out.err = base::Error::New("peer id is required");
      return out;
    }
    std::array<uint8_t, 16> raw;
    crypto::NonceBytes(raw);
    std::string probe_id = base::HexLower(raw);

    if (timeout <= base::Duration()) timeout = timings_.default_probe_timeout;
    // The time spent waiting for coverage counts against the timeout.
    base::Monotonic deadline = base::Monotonic::Now().Add(timeout);
    bool waited = false;
    {
      // A peer that the ticket does not cover is asked for once the
      // registration that should cover it is in force.
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_ || !awaitLocked(peer_id)) break;
        base::Monotonic now = base::Monotonic::Now();
        if (now >= deadline) {
          out.err = base::Error::New("relay ticket does not cover the peer yet; re-registering");
          return out;
        }
        waited = true;
        cv_.wait_for(lk, std::chrono::nanoseconds(deadline.Since(now).nanoseconds()));
      }
    }

    auto slot = std::make_shared<Pending>();
    SocketPtr conn;
    Key key;
    base::IPv4Addr ip;
    uint16_t port = 0;
    uint64_t seq = 0;
    // Numbers leave in the order they are taken: the relay refuses a
    // sequence number below one it has seen.
    std::unique_lock send_lk(send_mu_);
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        out.err = base::Error::New("relay client closed");
        return out;
      }
      if (!ready_ || !conn_ || !has_relay_) {
        out.err = base::Error::New("relay client not ready");
        return out;
      }
      pending_[probe_id] = slot;
      conn = conn_;
      key = key_;
      ip = relay_ip_;
      port = relay_port_;
      seq = ++seq_;
    }
    struct Forget {
      ClientImpl* c;
      const std::string& id;
      const std::shared_ptr<Pending>& slot;
      ~Forget() {
        std::lock_guard lk(c->mu_);
        auto it = c->pending_.find(id);
        if (it != c->pending_.end() && it->second == slot) c->pending_.erase(it);
      }
    } forget{this, probe_id, slot};

    auto id_bytes = std::span(reinterpret_cast<const uint8_t*>(probe_id.data()), probe_id.size());
    auto packet = relay::SealProbe(seq, key, peer_id, id_bytes);
    if (!packet.ok()) {
      out.err = packet.error();
      return out;
    }
    base::Monotonic sent = base::Monotonic::Now();
    if (!waited) deadline = sent.Add(timeout);
    base::Error send_err = conn->SendTo(*packet, ip, port);
    send_lk.unlock();
    if (send_err) {
      out.err = send_err;
      return out;
    }

    std::unique_lock lk(mu_);
    for (;;) {
      if (slot->result) break;
      if (closed_) break;
      base::Monotonic now = base::Monotonic::Now();
      if (now >= deadline) break;
      cv_.wait_for(lk, std::chrono::nanoseconds(deadline.Since(now).nanoseconds()));
    }
    out.rtt = base::Monotonic::Now().Since(sent);
    if (slot->result) {
      out.available = slot->result->available;
      out.err = slot->result->err;
      if (out.err) out.available = false;
      return out;
    }
    if (closed_) {
      out.err = base::Error::New("relay client closed");
      return out;
    }
    // A relay that stopped answering is registered again from scratch.
    if (conn_ == conn) {
      ready_ = false;
      conn->Close();
      cv_.notify_all();
    }
    out.err = base::Error::New("relay probe timeout; session reset");
    return out;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (conn_) conn_->Close();
    if (registering_) registering_->Close();
    for (auto& [id, p] : proxies_) p->conn->Close();
    cv_.notify_all();
  }

 private:
  struct Proxy {
    std::string peer_id;
    SocketPtr conn;
    std::string addr;
    std::thread thread;
  };
  struct Outcome {
    bool available = false;
    base::Error err;
  };
  // A probe's result queue of capacity one; a second result is dropped.
  struct Pending {
    std::optional<Outcome> result;
  };

  // A registration in force: its socket, read by its serve thread, and its
  // keepalive thread. Held by pointer: g++ 12 at -O3 takes a moved optional
  // of it for uninitialised.
  struct Served {
    SocketPtr sock;
    std::thread serve;
    std::thread keepalive;
  };

  void retire(std::unique_ptr<Served>& s) {
    if (!s) return;
    s->sock->Close();
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    s->serve.join();
    s->keepalive.join();
    s.reset();
  }

  void run() {
    std::unique_ptr<Served> cur;
    bool wait_retry = false;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (wait_retry) {
          cv_.wait_for(lk, std::chrono::nanoseconds(timings_.retry.nanoseconds()), [this] { return closed_ || kick_; });
        }
        if (closed_) break;
        kick_ = false;
      }
      // The registration in force keeps serving while the next is made.
      std::unique_ptr<Served> next;
      if (auto err = registerOnce(next)) {
        std::lock_guard lk(mu_);
        // A failed renewal keeps a session whose ticket has not expired.
        if (ready_ && clock_.Boot() >= ticket_.expires()) ready_ = false;
        wait_retry = true;
        continue;
      }
      retire(cur);
      cur = std::move(next);

      std::unique_lock lk(mu_);
      const base::BootTime renew = ticket_.renewAt();
      for (;;) {
        if (closed_ || kick_ || conn_ != cur->sock) break;
        base::Duration left = renew.Since(clock_.Boot());
        if (left <= base::Duration()) break;
        cv_.wait_for(lk, std::chrono::nanoseconds(left.nanoseconds()));
      }
      // A session that broke is registered again after the retry pause.
      wait_retry = !closed_ && conn_ != cur->sock;
      lk.unlock();
      if (wait_retry) retire(cur);
    }
    retire(cur);
  }

  // Fetches a ticket and registers on a new socket; on success the new
  // registration is the client's and its threads run in out.
  base::Error registerOnce(std::unique_ptr<Served>& out) {
    if (info_.protocol != "udp-v1") return base::Errorf("unsupported relay protocol %s", info_.protocol);
    uint64_t ask = 0;
    {
      std::lock_guard lk(mu_);
      ask = ticket_.NextAsk();
    }
    auto ticket = control_->RelayTicket(node_id_, node_token_);
    if (!ticket.ok()) return ticket.error();
    auto decoded = base::DecodeRawURL(ticket->session_key);
    if (!decoded.ok() || decoded->size() != relay::kKeySize) return base::Error::New("invalid relay session key");
    Key key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    auto relay_addr = stun::ResolveUDP4(info_.endpoint, kResolveTimeout);
    if (!relay_addr.ok()) return relay_addr.error();
    base::IPv4Addr relay_ip = relay_addr->ip.As4();
    uint16_t relay_port = relay_addr->port;

    auto opened = platform::OpenUdp4(0);
    if (!opened.ok()) return opened.error();
    auto sock = std::make_shared<Socket>(std::move(*opened));
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Error::New("relay client closed");
      registering_ = sock;
    }
    bool kept = false;
    struct CloseOnExit {
      ClientImpl* c;
      SocketPtr sock;
      const bool& kept;
      ~CloseOnExit() {
        std::lock_guard lk(c->mu_);
        if (c->registering_ == sock) c->registering_.reset();
        if (!kept) sock->Close();
      }
    } close_on_exit{this, sock, kept};

    auto reg = relay::RegisterPacket(ticket->ticket);
    if (!reg.ok()) return reg.error();
    if (auto err = sock->SendTo(*reg, relay_ip, relay_port)) return err;

    std::vector<uint8_t> buf(kBufferSize);
    auto got = sock->Receive(buf, base::Monotonic::Now().Add(timings_.challenge_wait));
    if (!got.ok()) return got.error();
    if (got->ip != relay_ip) return base::Error::New("challenge from unexpected relay");
    auto challenge = relay::OpenChallenge(std::span(buf.data(), got->size), key);
    if (!challenge.ok()) return challenge.error();
    auto response = relay::SealChallengeResponse(key, *challenge);
    if (!response.ok()) return response.error();
    if (auto err = sock->SendTo(*response, relay_ip, relay_port)) return err;

    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Error::New("relay client closed");
      registering_.reset();
      if (conn_ && conn_ != sock) {
        // What is still pending on the old registration cannot be answered.
        for (auto& [id, slot] : pending_) {
          if (!slot->result) slot->result = Outcome{false, base::Error::New("relay connection lost")};
        }
        pending_.clear();
      }
      conn_ = sock;
      relay_ip_ = relay_ip;
      relay_port_ = relay_port;
      key_ = key;
      has_relay_ = true;
      seq_ = 1;
      last_in_ = 0;
      ready_ = true;
      ticket_.Adopt(*ticket, clock_.Now(), clock_.Boot(), clock_.Mono(), ask);
      cv_.notify_all();
    }
    kept = true;
    out = std::make_unique<Served>();
    out->sock = sock;
    out->keepalive = std::thread([this, sock, key, relay_ip, relay_port] {
      keepalive(sock, key, relay_ip, relay_port);
    });
    out->serve = std::thread([this, sock, key, relay_ip, relay_port] {
      std::vector<uint8_t> b(kBufferSize);
      (void)serve(sock, key, relay_ip, relay_port, b);
      std::lock_guard lk(mu_);
      if (conn_ == sock) {
        ready_ = false;
        conn_.reset();
        for (auto& [id, slot] : pending_) {
          if (!slot->result) slot->result = Outcome{false, base::Error::New("relay connection lost")};
        }
        pending_.clear();
      }
      cv_.notify_all();
    });
    return {};
  }

  // Under mu_. True while a registration whose ticket should cover the peer
  // is on its way. A peer the ticket does not cover starts one, at most once
  // per kRetargetEvery; after it is in force the answer is false even if
  // that ticket still lacks the peer.
  bool awaitLocked(const std::string& peer_id) {
    bool asked = false;
    bool wait = ticket_.Await(peer_id, clock_.Mono(), &asked);
    if (asked) {
      kick_ = true;
      cv_.notify_all();
      if (log_) {
        log_->Printf("relay: ticket does not cover peer %s (it joined after our registration); re-registering",
                     base::SanitizeForLog(peer_id));
      }
    }
    return wait;
  }

  base::Error serve(const SocketPtr& sock, const Key& key, base::IPv4Addr relay_ip, uint16_t relay_port,
                    std::vector<uint8_t>& buf) {
    for (;;) {
      auto got = sock->Receive(buf, std::nullopt);
      if (!got.ok()) return got.error();
      if (got->ip != relay_ip || got->port != relay_port) continue;
      std::span<const uint8_t> d(buf.data(), got->size);
      switch (relay::PacketType(d)) {
        case relay::kTypeFromRelay: {
          auto in = relay::OpenFromRelay(d, key);
          if (!in.ok()) break;
          bool fresh = false;
          {
            std::lock_guard lk(mu_);
            if (in->seq > last_in_) {
              last_in_ = in->seq;
              fresh = true;
            }
          }
          if (fresh) inject(in->peer_id, in->data);
          break;
        }
        case relay::kTypeProbeReply: {
          auto reply = relay::OpenProbeReply(d, key);
          if (!reply.ok()) break;
          std::lock_guard lk(mu_);
          if (reply->seq <= last_in_) break;
          last_in_ = reply->seq;
          std::string id(reply->probe_id.begin(), reply->probe_id.end());
          auto it = pending_.find(id);
          if (it != pending_.end() && !it->second->result) {
            it->second->result = Outcome{reply->available, {}};
            cv_.notify_all();
          }
          break;
        }
        default:
          break;
      }
    }
  }

  void keepalive(const SocketPtr& sock, const Key& key, base::IPv4Addr ip, uint16_t port) {
    std::unique_lock lk(mu_);
    for (;;) {
      bool stop = cv_.wait_for(lk, std::chrono::nanoseconds(timings_.keepalive.nanoseconds()),
                               [&] { return closed_ || conn_ != sock || !ready_; });
      if (stop) return;
      lk.unlock();
      {
        std::lock_guard send_lk(send_mu_);
        uint64_t seq = 0;
        {
          std::lock_guard l2(mu_);
          if (closed_ || conn_ != sock || !ready_) return;
          seq = ++seq_;
        }
        if (auto packet = relay::SealKeepalive(seq, key); packet.ok()) (void)sock->SendTo(*packet, ip, port);
      }
      lk.lock();
    }
  }

  // What WireGuard sent to a proxy, toward the relay.
  void send(const std::string& peer_id, std::span<const uint8_t> data) {
    SocketPtr conn;
    Key key;
    base::IPv4Addr ip;
    uint16_t port = 0;
    uint64_t seq = 0;
    std::lock_guard send_lk(send_mu_);
    {
      std::lock_guard lk(mu_);
      (void)awaitLocked(peer_id);
      if (!ready_ || !conn_) return;
      conn = conn_;
      key = key_;
      ip = relay_ip_;
      port = relay_port_;
      seq = ++seq_;
    }
    auto packet = relay::SealToRelay(seq, key, peer_id, data);
    if (!packet.ok()) return;
    (void)conn->SendTo(*packet, ip, port);
  }

  // What the relay delivered from a peer, toward WireGuard.
  void inject(const std::string& peer_id, std::span<const uint8_t> data) {
    SocketPtr conn;
    {
      std::lock_guard lk(mu_);
      auto it = proxies_.find(peer_id);
      if (it == proxies_.end()) return;
      conn = it->second->conn;
    }
    (void)conn->SendTo(data, kLoopback, wg_port_);
  }

  void loop(const std::string& peer_id, const SocketPtr& sock) {
    std::vector<uint8_t> buf(kBufferSize);
    for (;;) {
      auto got = sock->Receive(buf, std::nullopt);
      if (!got.ok()) return;
      if (got->ip != kLoopback || got->port != wg_port_) continue;
      send(peer_id, std::span(buf.data(), got->size));
    }
  }

  const std::shared_ptr<TicketIssuer> control_;
  const std::string node_id_;
  const std::string node_token_;
  const model::RelayInfo info_;
  const uint16_t wg_port_;
  const Timings timings_;
  const base::Clock& clock_;
  const std::shared_ptr<base::Logger> log_;

  // Held from taking a sequence number until its packet is sent; taken
  // before mu_.
  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;  // closed, ready and probe results
  SocketPtr conn_;
  SocketPtr registering_;  // an attempt's socket before it becomes conn_, so that Close ends it
  base::IPv4Addr relay_ip_;
  uint16_t relay_port_ = 0;
  Key key_{};
  bool has_relay_ = false;
  uint64_t seq_ = 0;
  uint64_t last_in_ = 0;
  std::map<std::string, std::unique_ptr<Proxy>> proxies_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  bool ready_ = false;
  bool started_ = false;
  bool kick_ = false;  // register again at once
  relay::TicketState ticket_;
  std::thread run_thread_;
};

}  // namespace

std::shared_ptr<Client> New(std::shared_ptr<TicketIssuer> issuer, std::string node_id, std::string node_token,
                            model::RelayInfo info, int wg_port, Timings timings, std::shared_ptr<base::Logger> log) {
  return std::make_shared<ClientImpl>(std::move(issuer), std::move(node_id), std::move(node_token), std::move(info),
                                      wg_port, timings, std::move(log));
}

}  // namespace cwent::relayclient
