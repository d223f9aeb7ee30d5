#pragma once

// Paths and file reading for the tray's tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace cwent::tray::testing {

inline std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("CWENT_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + rel;
}

inline std::string BinaryPath(const std::string& rel) {
  const char* bin = std::getenv("CWENT_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/" + rel;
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
