// The Windows build's shell until the Win32 one joins it: a clear error
// rather than a shell that pretends. Removed when win32_shell.cpp lands.
#ifdef _WIN32

#include "tray/shell.h"

namespace cwent::tray {

base::Result<std::unique_ptr<TrayShell>> NewSystemShell() {
  return base::Error::New("the Windows tray shell is not built for Windows yet");
}

}  // namespace cwent::tray

#endif  // _WIN32
