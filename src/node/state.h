#pragma once

// The device state file node.json, the state-directory rules and the
// overlay-address rule.

#include <map>
#include <string>

#include "base/error.h"
#include "base/ipv4.h"

namespace cwent::node {

// The record of node.json.
struct LocalState {
  std::string NodeID;              // node_id
  std::string Name;                // name
  std::string ControlURL;          // control_url
  std::string IdentityPublicKey;   // identity_public_key
  std::string IdentityPrivateKey;  // identity_private_key
  std::string NodeAuthToken;       // node_auth_token, omitted when empty
  std::map<std::string, std::string> Networks;  // networks: network ID -> overlay address

  bool Registered() const { return !NodeID.empty() && !NodeAuthToken.empty(); }
};

// Reads node.json in dir. A missing file gives an error for which
// base::IsNotExist holds; any error comes with an empty record.
base::Result<LocalState> Load(const std::string& dir);

// The shared address space 100.64.0.0/10 (the control-address rules test
// against it).
inline constexpr base::IPv4Prefix kSharedAddressPrefix(base::IPv4Addr::FromOctets(100, 64, 0, 0), 10);

// The state directory: CWENT_STATE_DIR when set and the process is not
// elevated, else the system state directory, else "corwent" in the user's
// configuration directory, else ".corwent".
std::string DefaultStateDir();
// The system state directory alone (no environment fallback).
base::Result<std::string> SystemStateDir();

// Makes dir (and, for the system state directory, its parent first) a plain
// directory that only the system controls, and takes over its direct
// entries; links, hard-linked files and directories owned by another
// account are refused. The first failure ends it; what was locked stays
// locked.
base::Error LockStateDir(const std::string& dir);

// The system state directory and its parent as LockStateDir compares and
// handles them: the seam that lets tests place them elsewhere.
struct SystemStatePaths {
  std::string dir;
  std::string parent;
};
base::Error LockStateDirWith(const std::string& dir, const base::Result<SystemStatePaths>& system);

// A valid overlay address: plain IPv4 unicast (not unspecified, loopback,
// multicast or limited broadcast). Error: "%q is not a valid overlay address".
base::Result<base::IPv4Addr> OverlayAddress(const std::string& text);

}  // namespace cwent::node
