#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "dns/resolver.h"

namespace cwent::wgdev {

// A resolver publishing the zones of the networks in a JSON file: a list of
// {"NetworkID", "Domain", "Prefix", "Members": [{"NodeID", "Name",
// "Address"}]} records, as the names sync hands them to the name server. A
// network that gets no zone (BuildZones) is reported on standard error and
// left without names; a file that does not parse is an error.
base::Result<std::shared_ptr<dns::Resolver>> LoadZones(const std::string& path);

}  // namespace cwent::wgdev
