#!/usr/bin/env bash
# Runs the test suites: the native one, then the Windows one under Wine (and
# Xvfb for anything that opens a window). Stops the Wine server and the X
# server it started, whatever the outcome.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
which=${1:-all}
status=0

# A bounded fuzzing run of the frame reader, the record decoders, the path
# rules and the Host's session handler, over their kept corpora.
if [ "$which" = all ] || [ "$which" = fuzz ]; then
  "$here/fuzz.sh" "${FUZZ_SECONDS:-10}" || status=1
fi

if [ "$which" = all ] || [ "$which" = native ]; then
  ctest --preset native || status=1
fi

if [ "$which" = all ] || [ "$which" = windows ]; then
  export WINEPREFIX="$root/build/windows/wineprefix"
  xvfb_pid=""
  if [ -z "${DISPLAY:-}" ]; then
    display=:$(( 90 + RANDOM % 100 ))
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=$display
  fi
  "$here/wine-prefix.sh"
  ctest --preset windows || status=1
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
fi

exit $status
