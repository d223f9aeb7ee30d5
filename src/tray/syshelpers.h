#pragma once

// What the tray program's main needs of its platform before the shell
// exists.

namespace cwent::tray {

// The tray is a windowed program on Windows: started from a console without
// redirection it has no standard output or error. Then it writes to its
// parent's console, when there is one. Elsewhere nothing is done.
#ifdef _WIN32
void useParentConsole();
#else
inline void useParentConsole() {}
#endif

}  // namespace cwent::tray
