#pragma once

// A TUN device wrapper that answers DNS queries sent by the local system to a
// resolver address right at the adapter, so they never enter the tunnel.
// Everything else passes through unchanged.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dns/resolver.h"
#include "platform/tun.h"

namespace cwent::dns {

class Device : public platform::Tun {
 public:
  Device(std::unique_ptr<platform::Tun> tun, std::shared_ptr<const Resolver> r);

  // Reads a batch from the wrapped device and takes out the queries it
  // answers, compacting the rest to the front. Never gives 0 packets without
  // an error: a batch of only queries is followed by the next read.
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override;
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    return tun_->Write(bufs, offset);
  }
  size_t BatchSize() const override { return tun_->BatchSize(); }
  // Large reads pass through; a lone packet that is a query is answered and
  // the next one read instead (a super-packet is TCP, never a query).
  size_t LargeReadSize() const override { return tun_->LargeReadSize(); }
  base::Result<platform::LargeRead> ReadLarge(std::span<uint8_t> buf, bool wait) override;
  size_t CutLarge(std::span<const uint8_t> buf, size_t i, std::span<uint8_t> dst) const override {
    return tun_->CutLarge(buf, i, dst);
  }
  base::Result<int> MTU() const override { return tun_->MTU(); }
  std::string Name() const override { return tun_->Name(); }
  platform::TunEvents& Events() override { return tun_->Events(); }
  base::Error Close() override { return tun_->Close(); }

 private:
  enum class Verdict { kPass, kDrop, kReplied };
  Verdict handle(std::span<const uint8_t> pkt, const ZoneList& zones, size_t offset);

  std::unique_ptr<platform::Tun> tun_;
  std::shared_ptr<const Resolver> r_;
};

// The device itself when there is no resolver, else a Device over it.
std::unique_ptr<platform::Tun> Wrap(std::unique_ptr<platform::Tun> tun, std::shared_ptr<const Resolver> r);

// The IPv4/UDP reply packet carrying msg, written into pkt (28 + msg bytes:
// the headers, then the message, which may already be in place).
void udpPacket(std::span<uint8_t> pkt, base::IPv4Addr src, base::IPv4Addr dst, uint16_t sport, uint16_t dport);

// The ones'-complement sum of data (an odd last byte padded with zero),
// added to sum, not yet folded or complemented.
uint32_t onesSum(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t foldChecksum(uint32_t sum);

}  // namespace cwent::dns
