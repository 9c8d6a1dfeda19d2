#!/usr/bin/env bash
# Runs the Linux client executable and checks its exit statuses and what it
# prints: usage, command-line problems, the configuration error, a missing
# pairing, the push road up to the folder check and the pairing list. The
# pushes themselves are in cli_push_test.sh.
set -u
exe=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp/xdg

fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$tmp/out"; echo "--- stderr"; cat "$tmp/err"; exit 1; }
run() {
  timeout 30 "$exe" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  rc=$?
}

run -h
[ "$rc" = 0 ] || fail "-h exited $rc"
for o in config key pwd server; do
  grep -q -- "^  -$o string\$" "$tmp/err" || fail "-h does not list -$o"
done
grep -qF "(default \"$(cd "$(dirname "$exe")" && pwd -P)/client-config.json\")" "$tmp/err" || fail "-h default path"

run -bogus
[ "$rc" = 2 ] || fail "-bogus exited $rc"
head -n1 "$tmp/err" | grep -qx -- "flag provided but not defined: -bogus" || fail "-bogus message"
grep -q -- "^  -server string\$" "$tmp/err" || fail "-bogus without usage"

run -key
[ "$rc" = 2 ] || fail "-key without value exited $rc"

printf '{"pairings": [' >"$tmp/bad.json"
run -config "$tmp/bad.json"
[ "$rc" = 1 ] || fail "malformed config exited $rc"
grep -qF "Config Error: Failed to load client config: invalid JSON in client config: " "$tmp/err" ||
  fail "malformed config message"

run -config "$tmp/none.json" -key X
[ "$rc" = 1 ] || fail "unknown key exited $rc"
grep -qx "Pairing Not Found: No saved pairing found for key: X" "$tmp/err" || fail "unknown key message"
[ ! -e "$tmp/none.json" ] || fail "loading created the file"

cat >"$tmp/c.json" <<'JSON'
{"pairings":[{"id":"1","name":"Docs","sync_key":"ABC-123","source_folder":"/srv/docs","last_sync":"Never"}],
 "server_url":"https://localhost:1/syncconn/"}
JSON
run -config "$tmp/c.json" -key " abc-123 "
[ "$rc" = 1 ] || fail "push road exited $rc"
grep -qx "Folder Not Found: Source folder does not exist on your computer:" "$tmp/err" &&
  grep -qx "/srv/docs" "$tmp/err" || fail "push road message"

run -config "$tmp/c.json"
[ "$rc" = 0 ] || fail "manager road exited $rc"
grep -q "^Docs\$" "$tmp/out" && grep -q "Sync key: *ABC-123" "$tmp/out" && grep -q "Folder: */srv/docs" "$tmp/out" &&
  grep -q "Last sync: *Never" "$tmp/out" || fail "pairing list"
# No server answers there: the Host's status is unknown, not offline.
grep -q "Host: *unknown" "$tmp/out" || fail "pairing list without a server"

echo "PASS"
