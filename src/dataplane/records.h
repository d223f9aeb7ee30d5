#pragma once

// What the agent hands to either dataplane.

#include <string>
#include <vector>

namespace cwent::dataplane {

// One accepted LAN route of a peer (not the OS router's route).
struct Route {
  std::string Prefix;     // masked IPv4 prefix, address/length
  std::string NetworkID;  // the network through which it was learned
  bool operator==(const Route&) const = default;
};

// One wanted peer.
struct PeerConfig {
  std::string PublicKey;  // standard base64 with padding
  std::string Address;    // overlay IPv4 address, no prefix length
  std::string Endpoint;   // "a.b.c.d:port", "relay:<id>", "127.0.0.1:<port>" or empty
  std::string PeerID;
  std::vector<std::string> ExtraAddresses;
  std::vector<Route> Routes;
  bool operator==(const PeerConfig&) const = default;
};

// This device in one network (multi-network dataplanes).
struct NetworkAddress {
  std::string NetworkID;
  std::string Address;
  std::string CIDR;
  bool operator==(const NetworkAddress&) const = default;
};

}  // namespace cwent::dataplane
