#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "platform/hostname.h"
#include "platform/linux/fd_util.h"

namespace cwent::platform {

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return linux_internal::ErrnoError("gethostname", errno);
  return std::string(buf);
}

}  // namespace cwent::platform
