#pragma once

// Paths and file reading for the tray's tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace cwent::tray::testing {

// The source and build folders CMake gave the test program; the variables
// CWENT_SOURCE_DIR and CWENT_BINARY_DIR, when set, name others. So the program
// finds its data wherever it is started, and writes only below the build folder.
inline std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("CWENT_SOURCE_DIR");
  return std::string(src && *src ? src : CWENT_TEST_SOURCE_DIR) + "/" + rel;
}

inline std::string BinaryPath(const std::string& rel) {
  const char* bin = std::getenv("CWENT_BINARY_DIR");
  return std::string(bin && *bin ? bin : CWENT_TEST_BINARY_DIR) + "/" + rel;
}

// The file's bytes, or "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace cwent::tray::testing
