#pragma once

#include <string>

#include "base/error.h"

namespace cwent::platform::linux_internal {

// The nftables script that NftFirewallRunner gives nft for a firewall
// argument line, or the reason the line is refused.
base::Result<std::string> NftScript(const std::string& line);

}  // namespace cwent::platform::linux_internal
