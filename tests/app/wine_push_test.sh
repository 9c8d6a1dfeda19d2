#!/usr/bin/env bash
# The Windows client's -key push under Wine against Linux servers on
# loopback: nimbrel-devserver and nimbrel-host from the native build, a
# throwaway CA added to the Wine prefix's "Root" store by wine_trust_ca.exe.
# Each result box is found by its title on a virtual display, photographed
# and answered with Return; the exit status is 0 whatever the outcome.
#
# Run it inside scripts/netns-run.sh. Wine creates its sockets in the
# wineserver, so the prefix here is one of its own whose wineserver starts
# (and is stopped) inside the namespace, as is the X server.
#
#   wine_push_test.sh CLIENT.exe wine_trust_ca.exe NATIVE_BIN_DIR SCREENSHOT_DIR PREFIX_DIR
set -u
exe=$1
trust=$2
bin=$3
shots=$4
export WINEPREFIX=$5
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
wine_run=$root/scripts/wine-run.sh
mkdir -p "$shots" "$WINEPREFIX"
for prog in nimbrel-devserver nimbrel-host; do
  if [ ! -x "$bin/$prog" ]; then
    echo "wine_push_test.sh: $bin/$prog is missing; build the native tree first (make native)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
pids=()
xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; fi
  [ -f "$tmp/ca/ca.pem" ] && timeout 60 "$wine_run" "$trust" remove "$wtmp\\ca\\ca.pem" >/dev/null 2>&1 </dev/null
  timeout 30 /usr/lib/wine/wineserver -k >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
wtmp="Z:${tmp//\//\\}"  # the same folder as Wine names it

fail() {
  echo "FAIL: $*"
  [ -f "$tmp/err" ] && { echo "--- stderr"; cat "$tmp/err"; }
  exit 1
}

# An X server of our own, inside the namespace.
. "$here/x11_boxes.sh"
start_xvfb 500

"$root/scripts/make-test-ca.sh" "$tmp/ca" >/dev/null 2>&1 || fail "make-test-ca"
export SSL_CERT_FILE=$tmp/ca/ca.pem

start() {
  local out=$1
  shift
  "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^LISTEN ' "$out" && return 0
    sleep 0.1
  done
  cat "$out.err"
  fail "$1 did not start"
}
start "$tmp/dev.out" "$bin/nimbrel-devserver" --cert "$tmp/ca/server.pem" --key "$tmp/ca/server.key" \
  --listen 127.0.0.1:0 --relay off
port=$(sed -n 's/^LISTEN https=[^ ]*:\([0-9]*\).*/\1/p' "$tmp/dev.out")
# WinHTTP under Wine matches certificates by name only.
url="https://localhost:$port/syncconn/"
mkdir -p "$tmp/target"
NIMBREL_HOST_PASSWORD="s3cret pw" start "$tmp/host.out" "$bin/nimbrel-host" \
  --target "$tmp/target" --listen 127.0.0.1:0 --state-dir "$tmp/state" --sync-key WINKEY \
  --server "$url" --advertise-lan 127.0.0.1 --name test-host
online=""
for _ in $(seq 100); do
  if curl -s --cacert "$SSL_CERT_FILE" --max-time 5 -d '{"action":"lookup_host","sync_key":"WINKEY"}' "$url" |
    grep -q '"is_online":true'; then online=1; break; fi
  sleep 0.1
done
[ -n "$online" ] || fail "the Host never came online"

timeout 300 "$wine_run" "$trust" add "$wtmp\\ca\\ca.pem" >/dev/null 2>"$tmp/err" </dev/null ||
  fail "could not add the test CA to the Root store"

mkdir -p "$tmp/src/sub"
printf 'alpha' >"$tmp/src/a.txt"
head -c 300000 /dev/urandom >"$tmp/src/sub/b.bin"
jtmp=${wtmp//\\/\\\\}  # and as a JSON text
write_config() {  # $1: extra members of the pairing
  cat >"$tmp/c.json" <<JSON
{"pairings":[{"id":"1","name":"Docs","sync_key":"WINKEY","source_folder":"$jtmp\\\\src","last_sync":"Never"$1}],
 "server_url":"$url","timeout_seconds":3}
JSON
}

# Starts the client, waits (bounded) for the box titled $1, takes a
# screenshot, presses Return in it and checks that the exit status is 0.
expect_box() {
  local title=$1 shot=$2
  shift 2
  "$wine_run" "$exe" -config "$wtmp\\c.json" "$@" >/dev/null 2>"$tmp/err" </dev/null &
  app_pid=$!
  local wid
  wid=$(find_box "$title" 1200)
  if [ -z "$wid" ]; then
    for t in "Sync Failed" "Sync Complete" "Sync Cancelled" "Password Required" "Folder Not Found"; do
      xdotool search --name "^$t\$" >/dev/null 2>&1 && echo "(a \"$t\" box is open instead)"
    done
    import -window root "$shots/unexpected-$shot" >/dev/null 2>&1
    fail "no \"$title\" box appeared (screenshot $shots/unexpected-$shot)"
  fi
  answer_box "$wid" "$shots/$shot" "$title"
  local rc=$box_rc
  [ "$rc" = 0 ] || fail "\"$title\" exited $rc, want 0"
  echo "ok: \"$title\" box, exit $rc, screenshot $shots/$shot"
}

# 1. A push with -pwd: the mirror, the stamp saved, the password not stored.
write_config ""
expect_box "Sync Complete" push-complete.png -key winkey -pwd "s3cret pw"
diff -r "$tmp/src" "$tmp/target" >/dev/null || fail "target is not a mirror"
grep -Eq '"last_sync": "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"' "$tmp/c.json" ||
  fail "LastSync not saved: $(cat "$tmp/c.json")"
grep -q password_enc "$tmp/c.json" && fail "-pwd was stored"

# 2. Nothing changed: no file is sent again (each upload replaces the file).
inode=$(stat -c %i "$tmp/target/sub/b.bin")
expect_box "Sync Complete" push-again.png -key WINKEY -pwd "s3cret pw"
[ "$(stat -c %i "$tmp/target/sub/b.bin")" = "$inode" ] || fail "the second push uploaded again"

# 3. A refused -pwd: "Sync Failed", and the saved password's stored form is
#    removed from the file.
write_config ',"password_enc":"ENC:DPAPI:AAAA"'
expect_box "Sync Failed" push-refused.png -key WINKEY -pwd wrong
grep -q password_enc "$tmp/c.json" && fail "the saved password is still in the file"

# 4. No password at all: this build cannot ask yet, and says so.
expect_box "Password Required" push-no-password.png -key WINKEY

echo "PASS"
