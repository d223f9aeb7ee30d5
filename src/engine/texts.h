#pragma once

// The engine's keys and the texts it exchanges with the WireGuard device:
// the key file, the endpoint rule, the set texts it writes and the get text
// it reads back, and the IPv4-only cleaning of a wanted peer. Pure functions,
// so the engine's passes can be checked text by text.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"
#include "dataplane/records.h"

namespace cwent::engine {

using RawKey = std::array<uint8_t, 32>;

// The device key file's name inside the state directory; the kernel
// dataplane keeps its key in the same file.
inline constexpr const char* kKeyFileName = "wireguard.key";

// Standard padded base64 of 32 bytes -> the bytes. "invalid WireGuard key:
// %w", "invalid WireGuard key length %d".
base::Result<RawKey> decodeKey(std::string_view text);
// The key as 64 lower-case hex digits.
base::Result<std::string> keyHex(std::string_view text);
// A fresh clamped X25519 private key, standard padded base64.
std::string generatePrivateKey();
// The X25519 public key of a private key text, standard padded base64.
base::Result<std::string> PublicKey(std::string_view private_key);

struct KeyPair {
  std::string private_key;
  std::string public_key;
};
// Reads <dir>/wireguard.key, creating the directory (0700) and the key
// (0600) when missing.
base::Result<KeyPair> LoadOrCreateKey(const std::string& dir);

// host -> its IPv4 addresses, giving up after the time-out.
using LookupFunc = std::function<base::Result<std::vector<base::IPv4Addr>>(const std::string& host, base::Duration)>;

// An endpoint text as the device is given it: "" for none, "relay:<node id>"
// unchanged, an address and port in canonical form (IPv4-mapped made plain,
// as the device prints it), or a host name and port looked up for IPv4.
base::Result<std::string> resolveEndpoint(std::string_view text, const LookupFunc& lookup);

// Whether text is a node ID as a relay endpoint names it.
bool isNodeID(std::string_view text);

// A resolved endpoint that names an address (not empty, not a relay path):
// the device holds it against packets arriving through the relay.
bool holdsDirect(std::string_view resolved);

// One device peer as the get operation shows it.
struct peerState {
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  int64_t LastHandshake = 0;  // nanoseconds since the Unix epoch; 0: never
};
// Hex key -> state, from the text of a get operation.
std::map<std::string, peerState> parsePeers(std::string_view text);

// An allowed-list entry with "/32" appended when it has no length.
std::string allowedText(const std::string& entry);
// The prefix of allowedText(entry).
base::Result<base::IPv4Prefix> allowedPrefix(const std::string& entry);
// The set texts (every line ends with "\n").
std::string keyConfig(const std::string& hex_private_key, int listen_port);
std::string peerConfig(const std::string& hex, const std::string& address, const std::string& endpoint,
                       bool keepalive, const std::vector<std::string>& allowed);
std::string staleAllowedIPsConfig(const std::string& hex, const std::string& address,
                                  const std::vector<std::string>& current, const std::vector<std::string>& wanted);
std::string removePeerConfig(const std::string& hex);

// A wanted peer with only its IPv4 parts, in canonical text. logOnce gets
// the line for each part left out; false when the whole peer is.
bool cleanPeer(const dataplane::PeerConfig& in, dataplane::PeerConfig& out,
               const std::function<void(const std::string&)>& logOnce);

// The prefixes of a peer's routes, in order.
std::vector<std::string> routePrefixes(const std::vector<dataplane::Route>& routes);

}  // namespace cwent::engine
