#pragma once

// What the agent hands to either dataplane.

#include <string>
#include <vector>

#include "base/ipv4.h"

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

// What the names sync hands to the name server per network.
struct Member {
  std::string NodeID;
  std::string Name;
  base::IPv4Addr Address;
  bool operator==(const Member&) const = default;
};

struct Network {
  std::string NetworkID;
  std::string Interface;
  std::string Domain;
  base::IPv4Prefix Prefix;
  std::vector<Member> Members;
  bool operator==(const Network&) const = default;
};

class NameServer {
 public:
  virtual ~NameServer() = default;
  virtual void Update(const std::vector<Network>& networks) = 0;
};

}  // namespace cwent::dataplane
