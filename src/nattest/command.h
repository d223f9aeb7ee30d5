#pragma once

// The `nat-test` sub-command of the command line.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nattest/nattest.h"

namespace cwent::nattest {

// The --server values: each split at ",", parts trimmed, empty parts dropped.
class serverList {
 public:
  base::Error Set(std::string_view value);
  // The entries joined by ",".
  std::string String() const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Runs `cwent nat-test <args>` (args without the sub-command's name) and
// returns its exit code: 0 when a server answered (or for --help), 1 when
// none did or the socket failed, 2 for a usage error. out and err take
// standard output and standard error.
int RunNatTest(const std::vector<std::string>& args, const Writer& out, const Writer& err);

}  // namespace cwent::nattest
