#!/usr/bin/env bash
# Runs the Windows client under Wine on a virtual display: the usage and
# command-line problems on standard error, then the "Config Error" and
# "Pairing Not Found" error boxes and the boxes of the push and manager
# roads, each found by its title, photographed and answered with Return;
# each exit status is checked.
#
# Usage: wine_boxes_test.sh <nimbrel-client.exe> <wine-run.sh> <screenshot dir>
set -u
exe=$1
wine_run=$2
shots=$3
mkdir -p "$shots"
tmp=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill "$app_pid" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; [ -f "$tmp/err" ] && { echo "--- stderr"; cat "$tmp/err"; }; exit 1; }

. "$(dirname "$0")/x11_boxes.sh"
[ -n "${DISPLAY:-}" ] || start_xvfb 200

# Command-line problems never open a window.
timeout 120 "$wine_run" "$exe" -h >/dev/null 2>"$tmp/err" </dev/null
rc=$?
[ "$rc" = 0 ] || fail "-h exited $rc"
for o in config key pwd server; do
  grep -q -- "^  -$o string" "$tmp/err" || fail "-h does not list -$o"
done
timeout 120 "$wine_run" "$exe" -bogus >/dev/null 2>"$tmp/err" </dev/null
rc=$?
[ "$rc" = 2 ] || fail "-bogus exited $rc"
grep -q -- "flag provided but not defined: -bogus" "$tmp/err" || fail "-bogus message"

# Starts the client, waits (bounded) for the box titled $1, takes a
# screenshot, presses Return in it and checks the exit status against $2.
expect_box() {
  local title=$1 want=$2 shot=$3
  shift 3
  "$wine_run" "$exe" "$@" >/dev/null 2>"$tmp/err" </dev/null &
  app_pid=$!
  local wid
  wid=$(find_box "$title" 600)
  [ -n "$wid" ] || fail "no \"$title\" box appeared"
  answer_box "$wid" "$shots/$shot" "$title"
  local rc=$box_rc
  [ "$rc" = "$want" ] || fail "\"$title\" exited $rc, want $want"
  echo "ok: \"$title\" box, exit $rc, screenshot $shots/$shot"
}

printf '{"pairings": [' >"$tmp/bad.json"
wtmp="Z:${tmp//\//\\}"  # the same folder as Wine names it
expect_box "Config Error" 1 config-error.png -config "$wtmp\\bad.json"
expect_box "Pairing Not Found" 1 pairing-not-found.png -config "$wtmp\\none.json" -key X
[ ! -e "$tmp/none.json" ] || fail "loading created the file"
printf '{"pairings":[{"name":"Docs","sync_key":"ABC-123","source_folder":"C:\\\\D"}]}' >"$tmp/c.json"
expect_box "Folder Not Found" 0 push-road.png -config "$wtmp\\c.json" -key " abc-123 "
expect_box "Nimbrel" 0 manager-road.png -config "$wtmp\\c.json"

echo "PASS"
