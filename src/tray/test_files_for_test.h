#pragma once

// Paths and file reading for the tray's tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/source_dir_for_test.h"

namespace cwent::tray::testing {

// Below the source tree and the build folder: the program finds its data
// wherever it is started, and writes only below the build folder.
inline std::string SourcePath(const std::string& rel) { return base::testing::SourceDir() + "/" + rel; }

inline std::string BinaryPath(const std::string& rel) { return base::testing::BinaryDir() + "/" + rel; }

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
