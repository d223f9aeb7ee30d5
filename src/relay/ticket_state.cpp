/*
 * Turns each adopted ticket into a deadline on the boot clock and decides, by comparing
 * registration numbers, whether a peer outside the ticket still has to wait.
 */
#include "relay/ticket_state.h"

#include <algorithm>

namespace cwent::relay {

base::Duration RenewalDelay(base::Duration life) {
  if (life <= base::Duration()) life = kDefaultTicketLife;
  base::Duration at = base::Duration::FromSecondsF(life.SecondsF() * 0.8);
  // This margin wins for lives under 7.5 s: a life of 5 s gives 3.5 s, not 4 s.
  at = std::min(at, life - base::Duration::Milliseconds(1500));
  return std::max(at, base::Duration::Seconds(1));
}

void TicketState::Adopt(const model::RelayTicketResponse& ticket, base::Time wall, base::BootTime boot,
                        base::Monotonic now, uint64_t ask) {
  adopted_ = true;
  issued_ = boot;
  base::Duration life = kDefaultTicketLife;
  if (!ticket.expires_at.IsZero() && ticket.expires_at.After(wall)) life = ticket.expires_at.Sub(wall);
  expires_ = boot.Add(life);
  if (ticket.targets) {
    // A list that is present but empty covers nobody; no list at all covers everybody.
    targets_.emplace(ticket.targets->begin(), ticket.targets->end());
  } else {
    targets_.reset();
  }
  fetchedAsk_ = ask;
  for (auto it = retarget_.begin(); it != retarget_.end();) {
    if (Covers(it->first) || now.Since(it->second) >= kRetargetEvery) {
      retargetAsk_.erase(it->first);
      it = retarget_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TicketState::Await(const std::string& peer, base::Monotonic now, bool* asked) {
  if (asked) *asked = false;
  if (!adopted_ || Covers(peer)) return false;
  auto it = retarget_.find(peer);
  if (it == retarget_.end() || now.Since(it->second) >= kRetargetEvery) {
    retarget_[peer] = now;
    // Records the latest number handed out, so a registration already under way cannot end the
    // wait: noted at 1, the peer waits under ticket 1 and is released by ticket 2.
    retargetAsk_[peer] = asks_;
    if (asked) *asked = true;
  }
  return retargetAsk_[peer] >= fetchedAsk_;
}

}  // namespace cwent::relay
