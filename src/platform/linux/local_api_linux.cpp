// The local status API's unix socket.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/linux/run_dir_linux.h"
#include "platform/local_api.h"
#include "platform/wgdev.h"

namespace cwent::platform {

std::string DefaultLocalAPIPath() { return std::string(linux_internal::kRunDir) + "/node.sock"; }

base::Result<std::unique_ptr<StreamListener>> ListenLocalAPI(const std::string& path,
                                                             const std::function<void(const std::string&)>&) {
  auto slash = path.find_last_of('/');
  // Text before the last slash: "/a/node.sock" gives "/a", "/node.sock" gives "/" rather than an
  // empty name, and "node.sock" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (base::Error err = linux_internal::EnsureRunDir(dir)) return err;
  // Linux asks write permission of whoever connects, so 0666 lets other users' processes in.
  return ListenUnix(path, 0666);
}

}  // namespace cwent::platform
