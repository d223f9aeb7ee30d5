// The distinguished file errors, shared by the platforms' forms of
// base/files.h.

#include "base/files.h"

namespace cwent::base {

const Error kErrNotExist = Error::New("no such file or directory");
const Error kErrPermission = Error::New("permission denied");
const Error kErrExist = Error::New("file exists");
const Error kErrSymlink = Error::New("refusing to follow a symbolic link");

}  // namespace cwent::base
