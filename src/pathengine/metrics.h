#pragma once

#include <cstdint>
#include <string>

namespace cwent::pathengine {

// One measurement of one path.
struct Metrics {
  bool Available = false;
  double RTTMs = 0;
  double JitterMs = 0;
  double LossPct = 0;
  double Score = 0;
  int64_t Samples = 0;
  std::string Error;  // omitted when empty
};

}  // namespace cwent::pathengine
