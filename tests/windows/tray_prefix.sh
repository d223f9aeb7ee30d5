#!/usr/bin/env bash
# Readies the build's wine prefix for the tray's tests, on the Xvfb display:
# cwent-tray.exe and the tray's unit tests run in a wine virtual desktop of
# their own (the default desktop, made when the wine server came up without
# a display, has no window driver); cwent-tray.exe reports Windows 10 and
# the taskbar is light (wine otherwise reports Windows 7 and has no theme
# value, which reads as a dark taskbar). The virtual desktop's taskbar holds
# the notification area, and it needs no window manager: on a bare X server
# wine waits seconds for each closed window to be withdrawn.
# The desktop is started here and kept (it ends with the X server or the
# wine server), and one short tray run sets up its notification area, so
# that the tests time the tray and not that first start (several seconds).
#   tray_prefix.sh TRAY_EXE WORK_DIR
set -euo pipefail
: "${WINEPREFIX:?}"
wine=/usr/lib/wine/wine64
. "$(dirname "$0")/tray_lib.sh"
use_xvfb_display "$2"
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
printf '%s\r\n' 'REGEDIT4' '' \
  '[HKEY_CURRENT_USER\Software\Wine\AppDefaults\cwent-tray.exe]' '"Version"="win10"' '' \
  '[HKEY_CURRENT_USER\Software\Wine\AppDefaults\cwent-tray.exe\Explorer]' '"Desktop"="cwent-tray"' '' \
  '[HKEY_CURRENT_USER\Software\Wine\AppDefaults\cwent_traycmd_test.exe\Explorer]' '"Desktop"="cwent-tray"' '' \
  '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]' '"cwent-tray"="1024x768"' '' \
  '[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize]' \
  '"SystemUsesLightTheme"=dword:00000001' >"$reg"
"$wine" regedit /S "$(winpath "$reg")" </dev/null >/dev/null 2>&1

# A fresh prefix busy with other tests' programs may take long to show the
# desktop, or drop its first start: the start is repeated every 30 s, for up
# to 2 minutes.
has_desktop() { xwininfo -root -children 2>/dev/null | grep -q '"cwent-tray - Wine desktop"'; }
for _ in 1 2 3 4; do
  setsid "$wine" explorer /desktop=cwent-tray,1024x768 </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    has_desktop && break 2
    sleep 0.25
  done
done
has_desktop || { echo "FAIL: no wine desktop" >&2; exit 1; }
timeout 60 "$wine" "$1" --exit-after 1s --local-api '\\.\pipe\cwent-no-node' </dev/null >/dev/null 2>&1 || true
echo "wine desktop cwent-tray on $DISPLAY"
