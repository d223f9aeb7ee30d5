#pragma once

// The tray's self-test mode: every icon state in the notification area, the
// menus, the join dialog fed a refused and a good command, a clipboard round
// trip and the icon's removal, through the shell's real calls and with
// made-up status documents; the findings go to a JSON report. It takes no
// one-tray lock, polls nothing and watches no quit event, so it also runs
// beside a tray.

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "shell.h"

namespace cwent::traycmd {

// How long each step stays on the screen (shorter in tests), and the clock.
struct SelfTestTiming {
  const base::Clock* clock = nullptr;  // none: the system clock
  base::Duration state = base::Duration::Milliseconds(1500);
  base::Duration dialog = base::Duration::Seconds(2);
  base::Duration bad_command = base::Duration::Milliseconds(1500);
};

// Runs the self-test and writes its report to path (mode 0644, replacing an
// old one). lang_env is CWENT_TRAY_LANG's value. Only a hidden window that
// cannot be made or a report that cannot be written are errors; failed
// checks are the report's.
base::Error runSelfTest(TrayShell& shell, const std::string& path, const std::string& lang_env,
                        const SelfTestTiming& timing = {});

}  // namespace cwent::traycmd
