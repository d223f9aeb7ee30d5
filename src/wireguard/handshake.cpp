// Handshakes on the device: a peer's initiation, and the handshake thread
// that answers initiations, completes sessions from responses and takes
// cookie replies, under the cookie check when the device is under load.

#include "wireguard/device_impl.h"

namespace cwent::wireguard {

// A call that is not a retry starts the attempt count again. The message is built under hs_mu,
// with identity_mu taken inside it, and sent after both are released.
void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!running || !dev.up) return;
  if (!is_retry) handshake_attempts = 0;
  if (!GetEndpoint()) {
    // Nowhere to send it: the message (and its key agreements) would be
    // made for nothing. The retries still run, so that what is staged goes
    // when they give up, and one comes after an endpoint is set.
    if (!retransmit_timer.IsPending()) OnHandshakeInitiated();
    return;
  }
  std::array<uint8_t, kInitiationSize> buf;
  {
    std::lock_guard lk(hs_mu);
    // Tested again under hs_mu, because the peer may stop between the first test and the lock and
    // must then get no new index entry.
    if (!running) return;
    int64_t now = dev.clock.MonoNanos();
    if (now - last_sent_handshake_ns < kRekeyTimeout.nanoseconds()) return;
    // Stamped before the message is made, so an attempt that fails below also counts against
    // kRekeyTimeout.
    last_sent_handshake_ns = now;
    // A running session does not lose its index here: DeriveSessionKeys zeroes local_index when it
    // hands the keys over, so what is removed belongs to an initiation that got no answer.
    if (hs.local_index != 0) dev.RemoveIndex(hs.local_index);
    hs.local_index = 0;
    uint32_t index = dev.NewIndex(shared_from_this());
    Key eph = dev.NewEphemeral();
    base::Result<MessageInitiation> msg = [&] {
      std::shared_lock ilk(dev.identity_mu);
      return CreateInitiation(dev.identity, hs, eph, index, Tai64nOf(dev.clock.Wall()));
    }();
    crypto::Wipe(eph);
    if (!msg.ok()) {
      // CreateInitiation stores local_index only when it succeeds, so the new index entry has to
      // be removed by hand. Clear then drops the partly mixed keys.
      dev.RemoveIndex(index);
      hs.Clear();
      return;
    }
    msg->Marshal(buf);
    cookie.AddMacs(buf, now);
  }
  OnTraversal();
  OnAuthenticatedSent();
  std::span<const uint8_t> one[1] = {buf};
  SendBuffers(one);
  OnHandshakeInitiated();
}

bool DeviceImpl::UnderLoad() {
  // Called with hsq_mu_ held.
  int64_t now = clock.MonoNanos();
  // The count still includes the item about to be taken. Reaching the threshold at 10.0 s keeps
  // the answer true until 11.0 s even if the queue drains at once, and each later hit moves that
  // end further out.
  if (hsq_count_ >= under_load_threshold_) under_load_until_ns_ = now + base::Duration::Seconds(1).nanoseconds();
  return now < under_load_until_ns_;
}

void DeviceImpl::HandshakeLoop() {
  HandshakeItem item;
  for (;;) {
    bool under_load;
    {
      std::unique_lock lk(hsq_mu_);
      hsq_cv_.wait(lk, [&] { return hsq_count_ > 0 || hsq_closed_; });
      if (hsq_closed_) return;
      under_load = UnderLoad();
      HandshakeItem& front = hsq_[hsq_head_];
      // The item is taken out of its slot so that the slow key agreements run without hsq_mu_
      // held.
      item.data = front.data;
      item.size = front.size;
      item.endpoint = std::move(front.endpoint);
      hsq_head_ = (hsq_head_ + 1) % hsq_.size();
      --hsq_count_;
    }
    if (up) HandleHandshake(item, under_load);
    // The item lives across iterations, so without this its endpoint would be held through the
    // wait for the next message.
    item.endpoint.reset();
  }
}

void DeviceImpl::HandleHandshake(HandshakeItem& item, bool under_load) {
  std::span<uint8_t> msg(item.data.data(), item.size);
  int64_t now = clock.MonoNanos();
  // Cookie replies carry no MACs, so they are taken before the checks below. ConsumeReply
  // authenticates them against the last mac1 sent.
  if (msg[0] == kTypeCookieReply) {
    auto reply = MessageCookieReply::Unmarshal(msg);
    if (!reply) return;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lk(index_mu_);
      auto it = index_.find(reply->receiver);
      if (it == index_.end()) return;
      peer = it->second.peer;
    }
    std::lock_guard lk(peer->hs_mu);
    peer->cookie.ConsumeReply(*reply, now);
    return;
  }
  if (!item.endpoint) return;
  {
    std::lock_guard lk(checker_mu_);
    if (!checker_.CheckMac1(msg)) return;
    // mac2 is looked at only under load. A sender without a valid cookie is then sent one and its
    // message goes no further, so no key agreement is spent on it.
    if (under_load && !checker_.CheckMac2(msg, item.endpoint->DstToBytes(), now)) {
      uint32_t sender = LoadLe32(msg.data() + 4);
      MessageCookieReply reply = checker_.CreateReply(msg, sender, item.endpoint->DstToBytes(), now);
      std::array<uint8_t, kCookieReplySize> out;
      reply.Marshal(out);
      std::span<const uint8_t> one[1] = {out};
      bind->Send(one, item.endpoint);
      return;
    }
  }

  if (msg[0] == kTypeInitiation) {
    auto m = MessageInitiation::Unmarshal(msg);
    if (!m) return;
    std::optional<InitiationIntro> intro;
    {
      std::shared_lock lk(identity_mu);
      // One key agreement reveals the sender's static key, which is needed to find the peer whose
      // state the rest is checked against.
      intro = OpenInitiationStatic(identity, *m);
    }
    if (!intro) return;
    std::shared_ptr<Peer> peer = PeerByKey(intro->remote_static);
    if (!peer || !peer->running) return;
    std::array<uint8_t, kResponseSize> out;
    {
      std::lock_guard lk(peer->hs_mu);
      // Stop clears the handshake under this lock after clearing running: a
      // stopped peer gets no new index entry, which would keep it alive past
      // its removal.
      if (!peer->running) return;
      uint32_t old_index = peer->hs.local_index;
      {
        std::shared_lock ilk(identity_mu);
        if (ConsumeInitiation(identity, peer->hs, *intro, *m, now)) return;
      }
      // Removed only after the initiation is accepted, so a replayed or forged one leaves a
      // pending handshake and its index in place.
      if (old_index != 0) RemoveIndex(old_index);
      uint32_t index = NewIndex(peer);
      Key eph = NewEphemeral();
      base::Result<MessageResponse> resp = CreateResponse(peer->hs, eph, index);
      crypto::Wipe(eph);
      if (!resp.ok()) {
        RemoveIndex(index);
        peer->hs.Clear();
        return;
      }
      resp->Marshal(out);
      peer->cookie.AddMacs(out, now);
      base::Result<SessionKeys> keys = DeriveSessionKeys(peer->hs);
      if (!keys.ok()) {
        RemoveIndex(index);
        return;
      }
      peer->InstallKeypair(*keys);
      crypto::Wipe(keys->send);
      crypto::Wipe(keys->receive);
    }
    peer->rx_bytes.fetch_add(kInitiationSize, std::memory_order_relaxed);
    peer->Roam(item.endpoint);
    peer->OnAuthenticatedReceived();
    peer->OnTraversal();
    std::span<const uint8_t> one[1] = {out};
    peer->OnAuthenticatedSent();
    peer->SendBuffers(one);
    peer->OnSessionDerived();
    return;
  }

  if (msg[0] == kTypeResponse) {
    auto m = MessageResponse::Unmarshal(msg);
    if (!m) return;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lk(index_mu_);
      auto it = index_.find(m->receiver);
      if (it == index_.end() || it->second.keypair) return;
      peer = it->second.peer;
    }
    if (!peer->running) return;
    {
      std::lock_guard lk(peer->hs_mu);
      if (!peer->running) return;
      {
        std::shared_lock ilk(identity_mu);
        // The handshake may have been replaced since the index lookup, so ConsumeResponse compares
        // the receiver index again under hs_mu.
        if (ConsumeResponse(identity, peer->hs, *m)) return;
      }
      base::Result<SessionKeys> keys = DeriveSessionKeys(peer->hs);
      if (!keys.ok()) return;
      peer->InstallKeypair(*keys);
      crypto::Wipe(keys->send);
      crypto::Wipe(keys->receive);
    }
    peer->rx_bytes.fetch_add(kResponseSize, std::memory_order_relaxed);
    peer->Roam(item.endpoint);
    peer->OnTraversal();
    peer->OnAuthenticatedReceived();
    peer->OnHandshakeComplete();
    peer->OnSessionDerived();
    // The responder must not send on the new session until it has received a packet on it, so a
    // keepalive confirms the keys even when no data is waiting.
    peer->SendKeepalive();
  }
}

}  // namespace cwent::wireguard
