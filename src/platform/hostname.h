#pragma once

#include <string>

#include "base/error.h"

namespace cwent::platform {

// The machine's host name as the system reports it.
base::Result<std::string> Hostname();

}  // namespace cwent::platform
