#pragma once

// The pure parts of one adapter per network: checking the list of networks,
// and the stable adapter indexes kept in interfaces.json.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "dataplane/records.h"
#include "platform/tun.h"

namespace cwent::engine {

inline constexpr const char* kIndexFile = "interfaces.json";

// Network ID -> this node's address with the network's prefix length (host
// bits kept), or the first fault of the list.
base::Result<std::map<std::string, base::IPv4Prefix>> validateNetworks(
    const std::vector<dataplane::NetworkAddress>& networks);

// Network ID -> adapter index: saved indexes first (in list order, each
// index once), then index 0 for the network on the base address (the one the
// single adapter served), then the rest by ascending ID, each taking the
// lowest free index.
std::map<std::string, int> assignIndexes(const std::map<std::string, int>& saved,
                                         const std::vector<dataplane::NetworkAddress>& networks,
                                         const std::string& base_address);

// The saved indexes; empty for a missing or broken file. Negative indexes
// are left out.
std::map<std::string, int> loadIndexes(const std::string& state_dir);
// Writes them (0600, through a temporary file); nothing without a directory.
base::Error saveIndexes(const std::string& state_dir, const std::map<std::string, int>& indexes);

// A TUN device handed on while its owner keeps it too: the WireGuard device
// gets the multiplexer this way, and the engine still attaches adapters to it.
class sharedTun : public platform::Tun {
 public:
  explicit sharedTun(std::shared_ptr<platform::Tun> tun) : tun_(std::move(tun)) {}
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    return tun_->Read(bufs, sizes, offset);
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    return tun_->Write(bufs, offset);
  }
  size_t BatchSize() const override { return tun_->BatchSize(); }
  base::Result<int> MTU() const override { return tun_->MTU(); }
  std::string Name() const override { return tun_->Name(); }
  platform::TunEvents& Events() override { return tun_->Events(); }
  base::Error Close() override { return tun_->Close(); }

 private:
  std::shared_ptr<platform::Tun> tun_;
};

}  // namespace cwent::engine
