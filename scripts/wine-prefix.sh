#!/usr/bin/env bash
# Prepares the Wine prefix the Windows tests run in and keeps its wineserver
# up. Wine's background services inherit standard output, so they are started
# here with all output sent to /dev/null; anything waiting for a pipe to close
# would otherwise hang.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
lock="$WINEPREFIX/.nimbrel-prefix.lock"
exec 9>"$lock"
flock 9
# A persistent server saves a start-up per program. It and everything Wine
# starts must not inherit the lock's descriptor, or the lock would be held for
# as long as the server lives and every later run would wait on it.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null 9>&- || true
if [ ! -f "$WINEPREFIX/.nimbrel-ready" ]; then
  /usr/lib/wine/wine64 wineboot -u >/dev/null 2>&1 </dev/null 9>&- || true
  # Without a window manager every hidden window waits 2 s for one; unmanaged
  # windows do not.
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
    >/dev/null 2>&1 </dev/null 9>&- || true
  touch "$WINEPREFIX/.nimbrel-ready"
fi
# Wine's background services start with the first program a server runs and
# inherit that program's standard output; start them here, detached, so a
# test's output pipe closes when the test ends.
if ! pgrep -f 'winedevice.exe' >/dev/null 2>&1; then
  /usr/lib/wine/wine64 cmd.exe /c exit >/dev/null 2>&1 </dev/null 9>&- || true
fi
