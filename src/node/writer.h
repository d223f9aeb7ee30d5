#pragma once

// The writers of node.json (only the command line writes it; the node
// service only reads) and the rules that decide whether a control address
// may be used and whether two addresses name the same control.

#include <string>
#include <string_view>

#include "base/error.h"
#include "node/state.h"

namespace cwent::node {

// A join at another control while the device is still in networks there.
// Found with err.As<OtherControlError>().
struct OtherControlError {
  std::string Saved;  // control_url as node.json holds it
  // "this device belongs to <Saved>; leave its networks first, or use another --state-dir"
  std::string Message() const;
};

// Plain http to a host that is not loopback, private, CGNAT or link-local.
// Compared by identity.
extern const base::Error kErrPlainHTTP;

// The device state for a join at control_url. Without node.json a new
// identity key pair is made and saved at once (the control address is not
// yet on disk); with one, a different control clears the registration or,
// while networks remain, fails with OtherControlError. A non-empty name
// replaces the stored one. The returned state holds control_url trimmed;
// the caller saves it.
base::Result<LocalState> LoadOrCreate(const std::string& dir, const std::string& name, const std::string& control_url);

// Locks the state directory and replaces node.json atomically (node.json.tmp,
// flushed, renamed over it), mode 0600.
base::Error Save(const std::string& dir, const LocalState& state);

// node.json's bytes: the keys in a fixed order, node_auth_token left out
// when empty, networks sorted ("{}" when empty), two-space indentation, no
// final line feed.
base::Result<std::string> EncodeLocalState(const LocalState& state);

// The comparable form of a control address: lower-case scheme and host,
// default port dropped, no user information, query, fragment or trailing
// "/". Text that is no URL with a host is only trimmed of blanks and
// trailing "/".
std::string NormalizeControlURL(std::string_view text);
bool SameControl(std::string_view a, std::string_view b);

// Whether text may be used as the control address: an http(s) URL with a
// host and without user information, query or fragment; plain http only to
// a local host (localHTTPHost) unless allow_plain_http. Errors:
// kErrPlainHTTP, or "the control address %q is not an http(s) URL" and
// "the control address %q must not hold user information, a query or a
// fragment" showing the text as given.
base::Error CheckControlURL(std::string_view text, bool allow_plain_http);

// "localhost" or an IP literal that is loopback, unspecified, private,
// link-local unicast or in 100.64.0.0/10 (an IPv4-mapped IPv6 address as
// its IPv4 address). Names are never looked up.
bool localHTTPHost(std::string_view host);

}  // namespace cwent::node
