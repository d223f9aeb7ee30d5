#pragma once

// Parsing of the text configuration protocol's set requests, validated as a
// whole before anything is applied, and the key text forms.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "platform/bind.h"
#include "wireguard/noise.h"

namespace cwent::wireguard {

inline constexpr int kErrnoIO = 5;
inline constexpr int kErrnoInvalid = 22;
inline constexpr int kErrnoAddrInUse = 98;

// The payload of a text-configuration error: the errno to answer.
struct IpcError {
  int code = 0;
};
base::Error NewIpcError(int code, std::string message);

// 64 lower-case hex digits.
base::Result<Key> ParseHexKey(std::string_view text);
std::string HexKey(const Key& key);

struct AllowedIPChange {
  base::IPv4Prefix prefix;
  bool remove = false;  // "allowed_ip=-<prefix>"
};

struct PeerChange {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  bool replace_allowed_ips = false;
  std::optional<Key> preshared_key;
  platform::EndpointPtr endpoint;  // null: unchanged
  std::optional<uint16_t> persistent_keepalive;
  std::vector<AllowedIPChange> allowed_ips;
};

struct SetRequest {
  std::optional<Key> private_key;  // all zeros: remove the key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;
};

using EndpointParser = std::function<base::Result<platform::EndpointPtr>(std::string_view)>;

// Parses the lines of a set request (without "set=1" and the blank line).
base::Result<SetRequest> ParseSetRequest(std::string_view text, const EndpointParser& parse_endpoint);

}  // namespace cwent::wireguard
