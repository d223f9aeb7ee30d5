#pragma once

// The node's session with the relay server, riding on the overlay socket.
// It registers with a ticket from the control, renews before the ticket
// runs out (rolling the session key over while still accepting what the
// relay sealed under the previous key), seals packets for peers and unwraps
// the relay's, holds the packets of a peer the ticket does not cover while a
// ticket that does is fetched, keeps the registration alive, answers relay
// probes, and watches the socket's NAT mapping through binding requests to
// the relay: a changed mapping registers again, then runs the socket's
// mapping-change hook.
//
// Lock order: the session's lock before the socket's.
//
// The agent holds a Relay; the socket and the session's threads share the
// RelayCore behind it. Dropping or closing the Relay never waits: a thread
// still inside a ticket request finishes on its own, touches nothing once it
// sees the close, and the last of the session's threads lets go of the core
// last, so no caller and no device thread ever frees it.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/model.h"
#include "overlaysock/overlaysock.h"
#include "relay/relay.h"
#include "relay/ticket_issuer.h"
#include "relay/ticket_state.h"
#include "wireguard/replay.h"

namespace cwent::overlaysock {

extern const base::Error kErrRelayNotReady;     // "relay not ready"
extern const base::Error kErrRelayClientClosed;  // "relay client closed"

// What the session needs of the socket it rides on. Conn provides it
// (AttachRelay); tests play it.
class RelaySocket {
 public:
  virtual ~RelaySocket() = default;
  // kErrSocketNotOpen while the socket is closed.
  virtual base::Error WriteTo(ByteView datagram, const stun::AddrPort& dst) = 0;
  virtual base::Result<stun::AddrPort> Binding(const stun::AddrPort& reflector, base::Duration timeout) = 0;
  virtual std::shared_ptr<RelaySession> SwapRelay(std::shared_ptr<RelaySession> session) = 0;
  virtual void DetachRelay(const RelaySession* session) = 0;
  virtual void mappingChanged() = 0;
  virtual void logf(const std::string& line) = 0;
};

// The session's time: the monotonic clock its timers and deadlines are read
// on and waits measured on, the boot clock the ticket's life runs on (the
// relay counts it through this machine's sleep), and the wall clock that the
// control's ticket expiry is read against once. Tests move them by hand.
class RelayClock {
 public:
  virtual ~RelayClock() = default;
  virtual base::Monotonic Now() const = 0;
  virtual base::BootTime Boot() const = 0;
  virtual base::Time Wall() const = 0;
  // With lk held on cv's mutex: waits until pred() holds or d has passed on
  // this clock; returns pred().
  virtual bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Duration d,
                       const std::function<bool()>& pred) const = 0;
  // The same up to a time on this clock: a deadline taken before the clock
  // moves stays where it was.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Monotonic deadline,
                         const std::function<bool()>& pred) const {
    return WaitFor(lk, cv, deadline.Since(Now()), pred);
  }
};
const RelayClock& SystemRelayClock();

struct RelayOptions {
  const RelayClock* clock = nullptr;  // null: the system's
  base::Duration check_every;         // the mapping monitor's interval; zero: 5 s
};

struct RelayProbeResult {
  bool available = false;
  base::Duration rtt;
  base::Error err;
};

// The wait before the next renewal of the ticket in force: until 80% of its
// life (relay::TicketState::renewAt), and at least 1 s.
base::Duration renewalWait(const relay::TicketState& ticket, base::BootTime now);

class RelayCore : public RelaySession, public std::enable_shared_from_this<RelayCore> {
 public:
  using Key = std::array<uint8_t, relay::kKeySize>;

  // Use AttachRelay.
  RelayCore(std::shared_ptr<RelaySocket> sock, std::shared_ptr<relay::TicketIssuer> issuer, std::string node_id,
            std::string token, stun::AddrPort addr, const RelayClock& clock, base::Duration check_every);
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  // "relay:<peer id>"; starts a re-registration when the ticket does not
  // cover the peer. Never fails.
  base::Result<std::string> EnsureProxy(const std::string& peer_id);
  // Whether the relay reaches the peer. A timeout of zero or less is 3 s; a
  // timeout also registers again.
  RelayProbeResult Probe(const std::string& peer_id, base::Duration timeout);
  // Detaches from the socket and ends the threads; waiting probes get
  // kErrRelayClientClosed. Idempotent.
  void Close();

  // ---- For the socket ----
  stun::AddrPort Addr() const override { return addr_; }
  std::optional<Unwrapped> handle(ByteView datagram) override;
  base::Error sendData(const std::string& peer_id, ByteView data) override;

  // Starts the session thread, the keepalive and the mapping monitor.
  void start();

 private:
  struct heldPacket {
    std::string peerID;
    Bytes data;
    base::Monotonic at;
  };
  using Build = std::function<base::Result<Bytes>(uint64_t seq, ByteView key)>;

  void run();
  base::Error registerOnce();
  void keepalive();
  void monitor();
  void reRegisterThenNotify();
  base::Error sendSealed(const Build& build);
  void flushHeld();
  bool awaitLocked(const std::string& peer, base::Monotonic now);
  // Whether the ticket in force has run out on the boot clock (the machine
  // slept through its end): the session stops being ready and renews at once.
  bool expiredLocked();
  // Asks the session thread to register again; a request for coverage only
  // (urgent false) waits out the spacing after the last registration.
  void kickRunLocked(bool urgent = true);
  // Waits in 10 ms steps until pred holds, the deadline passes or the
  // session closes; pred's last answer.
  bool pollLocked(std::unique_lock<std::mutex>& lk, base::Monotonic deadline, const std::function<bool()>& pred);
  // Runs body on a thread of the session's own that shares the core.
  void spawn(void (RelayCore::*body)());
  // A session thread ends; the last one waits until it alone holds the core.
  void threadDone(std::shared_ptr<RelayCore> self);
  void logf(const std::string& line) { sock_->logf(line); }

  const std::shared_ptr<RelaySocket> sock_;
  const std::shared_ptr<relay::TicketIssuer> issuer_;
  const std::string nodeID_;
  const std::string token_;
  const stun::AddrPort addr_;
  const RelayClock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  // The long waits of the registration, keepalive and monitor threads: apart
  // from cv_, so that each probe's answer does not wake all three.
  std::condition_variable bg_cv_;
  std::optional<Key> key_;
  uint64_t seq_ = 0;
  wireguard::ReplayFilter in_;
  std::optional<Key> oldKey_;
  wireguard::ReplayFilter oldIn_;
  bool ready_ = false;
  bool renewingExpired_ = false;  // packets wait for the renewal of a ticket that ran out
  relay::TicketState ticket_;
  std::optional<Key> regKey_;
  bool awaitingChallenge_ = false;
  std::optional<Bytes> challenge_;
  std::map<std::string, std::optional<bool>> probes_;
  bool kick_ = false;
  bool urgent_kick_ = false;
  bool closed_ = false;
  const base::Duration checkEvery_;
  uint64_t regs_ = 0;
  std::deque<heldPacket> held_;
  uint64_t kicks_ = 0;  // re-registrations asked for out of turn
  int live_ = 0;        // session threads not yet ended
};

// The agent's session: closes the core when dropped, without waiting.
class Relay : public RelaySession {
 public:
  using Key = RelayCore::Key;

  explicit Relay(std::shared_ptr<RelayCore> core) : core_(std::move(core)) {}
  ~Relay() override { core_->Close(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  base::Result<std::string> EnsureProxy(const std::string& peer_id) { return core_->EnsureProxy(peer_id); }
  RelayProbeResult Probe(const std::string& peer_id, base::Duration timeout) { return core_->Probe(peer_id, timeout); }
  void Close() { core_->Close(); }

  stun::AddrPort Addr() const override { return core_->Addr(); }
  std::optional<Unwrapped> handle(ByteView datagram) override { return core_->handle(datagram); }
  base::Error sendData(const std::string& peer_id, ByteView data) override { return core_->sendData(peer_id, data); }

 private:
  const std::shared_ptr<RelayCore> core_;
};

// Attaches a session to the socket: a session attached before is closed.
// The relay's protocol must be "udp-v1"; its endpoint is resolved once.
base::Result<std::shared_ptr<Relay>> AttachRelay(const std::shared_ptr<Conn>& c,
                                                 std::shared_ptr<relay::TicketIssuer> issuer,
                                                 const std::string& node_id, const std::string& token,
                                                 const model::RelayInfo& info, RelayOptions options = {});
// The same over any socket.
base::Result<std::shared_ptr<Relay>> attachRelay(std::shared_ptr<RelaySocket> sock,
                                                 std::shared_ptr<relay::TicketIssuer> issuer,
                                                 const std::string& node_id, const std::string& token,
                                                 const model::RelayInfo& info, RelayOptions options = {});

}  // namespace cwent::overlaysock
