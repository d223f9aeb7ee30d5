#pragma once

// The source tree a test program reads its fixtures from: CWENT_SOURCE_DIR
// when set (CTest sets it; under wine it names the tree as Windows sees it),
// else the tree CMake compiled in, so a test program started by hand from any
// folder still finds them. cwent_test_paths adds the definitions only to the
// test files that include this header (directly or through a fixture).

#include <cstdlib>
#include <string>

namespace cwent::base::testing {

inline std::string SourceDir() {
  const char* src = std::getenv("CWENT_SOURCE_DIR");
  return src && *src ? src : CWENT_TEST_SOURCE_DIR;
}

// The build folder, where a test may write beside its program.
inline std::string BinaryDir() {
  const char* bin = std::getenv("CWENT_BINARY_DIR");
  return bin && *bin ? bin : CWENT_TEST_BINARY_DIR;
}

}  // namespace cwent::base::testing
