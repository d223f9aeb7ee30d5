#include <cstdio>
#include <string_view>

#include "base/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("cwent %s\n", cwent::base::kVersion);
    return 0;
  }
  std::fprintf(stderr, "error: only the version sub-command is built yet\n");
  return 2;
}
