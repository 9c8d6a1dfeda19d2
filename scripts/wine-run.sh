#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's throwaway prefix
# (build/windows/wineprefix), preparing the prefix on first use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
"$here/wine-prefix.sh" >/dev/null 2>&1 </dev/null
exec /usr/lib/wine/wine64 "$@"
