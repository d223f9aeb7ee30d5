#pragma once

// A relay client's view of its current ticket: its life, the peers it covers,
// and the peers outside it that wait for a registration asked after they were
// first seen. Both relay clients (the overlay socket's session and the kernel
// dataplane's client) keep one under their own lock. The ticket's life runs
// on the boot clock, which counts a sleep as the relay does: the control's
// expiry is turned into a deadline on it once, when the ticket comes. The
// re-registration spacing is an interval on the monotonic clock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/time.h"
#include "model/model.h"

namespace cwent::relay {

// A ticket without an end, or with one not after its issue, lives this long.
inline constexpr base::Duration kDefaultTicketLife = base::Duration::Hours(1);
// A peer outside the ticket asks for a new registration at most this often.
inline constexpr base::Duration kRetargetEvery = base::Duration::Seconds(30);

// When a ticket that lives `life` is renewed, counted from its issue: at 80 %
// of its life, but at least 1.5 s before it ends and never sooner than 1 s. A
// life of zero or less is kDefaultTicketLife.
base::Duration RenewalDelay(base::Duration life);

class TicketState {
 public:
  // Numbers the registration about to be asked; Adopt takes it back.
  uint64_t NextAsk() { return ++asks_; }

  // The ticket of the registration numbered `ask` is now in force, read at
  // wall time `wall` (its expiry is the control's wall time), boot time
  // `boot` and monotonic time `now`. Peers it covers, and those that waited a
  // whole kRetargetEvery, stop waiting.
  void Adopt(const model::RelayTicketResponse& ticket, base::Time wall, base::BootTime boot, base::Monotonic now,
             uint64_t ask);

  bool Covers(const std::string& peer) const { return !targets_ || targets_->count(peer) > 0; }

  // Whether traffic for `peer` should wait for a registration whose ticket
  // covers it. A peer the ticket does not cover asks for one at most once per
  // kRetargetEvery (then *asked is set: the caller starts the registration and
  // logs); once a registration asked after that is in force the answer is
  // false, even if its ticket still lacks the peer. Nothing waits before the
  // first ticket.
  bool Await(const std::string& peer, base::Monotonic now, bool* asked);

  bool adopted() const { return adopted_; }
  base::BootTime issued() const { return issued_; }
  // Before the first ticket: a time long past.
  base::BootTime expires() const { return expires_; }
  base::BootTime renewAt() const { return issued_.Add(RenewalDelay(expires_.Since(issued_))); }

 private:
  bool adopted_ = false;
  base::BootTime issued_;
  base::BootTime expires_ = base::BootTime().Add(base::Duration::Nanoseconds(INT64_MIN));
  std::optional<std::set<std::string>> targets_;
  uint64_t asks_ = 0;
  uint64_t fetchedAsk_ = 0;
  std::map<std::string, base::Monotonic> retarget_;
  std::map<std::string, uint64_t> retargetAsk_;
};

}  // namespace cwent::relay
