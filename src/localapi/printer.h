#pragma once

// The command line's report of the local status document
// (`cwent status --local`): a short text, or the document as indented JSON.

#include <ostream>
#include <string>

#include "base/time.h"
#include "localapi/status.h"

namespace cwent::localapi {

// Asks the node at path and prints its status (JSON when json); 0 on
// success, 1 when the node does not answer. now is the time the command
// started.
int localStatus(std::ostream& out, const std::string& path, bool json, base::Time now);

// The text report of s; ages are measured against now.
void writeLocalStatus(std::ostream& out, base::Time now, const Status& s);

// "direct 12 ms", "relay (not answering)", "no path", with the role of this
// node appended when there is one.
std::string peerPath(const PeerInfo& p);

// An age: negative counts as zero; an hour or more to the nearest minute,
// less to the nearest second ("42s", "5m3s", "1h5m0s").
std::string roundAge(base::Duration d);

}  // namespace cwent::localapi
