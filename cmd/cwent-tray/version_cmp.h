#pragma once

// The Windows version test without the system call: the caller supplies the
// real version (RtlGetVersion on Windows).

#include <cstdint>

namespace cwent::traycmd {

struct WindowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// Whether real is the given version or later: major, then minor, then
// build decide at the first difference; an equal build counts.
constexpr bool versionAtLeast(WindowsVersion real, uint32_t major, uint32_t minor, uint32_t build) {
  if (real.major != major) return real.major > major;
  if (real.minor != minor) return real.minor > minor;
  return real.build >= build;
}

// Popup menus can follow the dark theme from Windows 10 build 18362 on.
constexpr bool darkMenusSupported(WindowsVersion real) { return versionAtLeast(real, 10, 0, 18362); }

}  // namespace cwent::traycmd
