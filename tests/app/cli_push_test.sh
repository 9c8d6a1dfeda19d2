#!/usr/bin/env bash
# nimbrel-client pushing to nimbrel-host processes registered at a
# nimbrel-devserver, all on loopback: the exact "Sync Complete" text, a second
# push that uploads nothing, the password asked on the terminal and saved
# encrypted, a refused -pwd removing the saved password, no terminal and no
# password failing at once, Ctrl-C at the prompt and in the middle of an
# upload. Interactive runs go through tmux.
#
# Run it inside scripts/netns-run.sh: a push may fall back to LAN discovery,
# which broadcasts.
#
#   cli_push_test.sh CLIENT BIN_DIR MAKE_TEST_CA
set -u
client=$1
bin=$2
make_ca=$3

tmp=$(mktemp -d)
pids=()
panes=0
sock=$tmp/tmux-0.sock
cleanup() {
  tmux -S "$sock" kill-server >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in out err; do [ -f "$tmp/$f" ] && { echo "--- $f"; cat "$tmp/$f"; }; done
  [ -f "$tmp/pane" ] && { echo "--- terminal"; cat "$tmp/pane"; }
  exit 1
}
export XDG_CONFIG_HOME=$tmp/xdg
export SSL_CERT_FILE=$tmp/ca/ca.pem
"$make_ca" "$tmp/ca" >/dev/null 2>&1 || fail "make-test-ca"

# Starts a server in the background; waits (at most 10 s) for its LISTEN line.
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
  --listen 127.0.0.1:0 --relay 127.0.0.1:0
port=$(sed -n 's/^LISTEN https=[^ ]*:\([0-9]*\).*/\1/p' "$tmp/dev.out")
url="https://localhost:$port/syncconn/"

# A Host for key $1 (extra options follow), online at the server when this
# returns.
start_host() {
  local key=$1
  shift
  mkdir -p "$tmp/target-$key"
  NIMBREL_HOST_PASSWORD="s3cret pw" start "$tmp/host-$key.out" "$bin/nimbrel-host" \
    --target "$tmp/target-$key" --listen 127.0.0.1:0 --state-dir "$tmp/state-$key" \
    --sync-key "$key" --server "$url" --advertise-lan 127.0.0.1 --name test-host "$@"
  for _ in $(seq 100); do
    curl -s --cacert "$SSL_CERT_FILE" --max-time 5 -d "{\"action\":\"lookup_host\",\"sync_key\":\"$key\"}" "$url" |
      grep -q '"is_online":true' && return 0
    sleep 0.1
  done
  fail "Host $key never came online"
}
start_host PUSHKEY
start_host STALLKEY --fault file:stall
listen=$(sed -n 's/^LISTEN //p' "$tmp/host-PUSHKEY.out")

mkdir -p "$tmp/src/sub" "$tmp/big"
printf 'alpha' >"$tmp/src/a.txt"
head -c 3000 /dev/zero >"$tmp/src/sub/b.bin"
head -c 50000000 /dev/urandom >"$tmp/big/big.bin"
cat >"$tmp/c.json" <<JSON
{"pairings":[
 {"id":"1","name":"Docs","sync_key":"PUSHKEY","source_folder":"$tmp/src","last_sync":"Never"},
 {"id":"2","name":"Big","sync_key":"STALLKEY","source_folder":"$tmp/big","last_sync":"Never"}],
 "server_url":"$url","timeout_seconds":3}
JSON

run() {
  timeout 60 "$client" -config "$tmp/c.json" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  rc=$?
}
# The "Sync Complete" line and text; the duration is matched loosely.
expect_success_text() {
  local uptodate=$1 uploaded=$2
  local want
  want=$(printf 'Sync Complete: Synchronization Successful!\n\nPairing: Docs\nHost Target: %s\nConnection: Direct LAN (%s)\n\nFiles Up-to-Date : %s\nFiles Uploaded   : %s\nObsolete Deleted : 0\nDuration         : D\n\nThe host target folder now 100%% mirrors your local folder.' \
    "$tmp/target-PUSHKEY" "$listen" "$uptodate" "$uploaded")
  local got
  got=$(sed 's/^\(Duration         : \)[0-9][0-9]*\.[0-9][0-9]s$/\1D/' "$tmp/out")
  [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got"); fail "success text"; }
}

# 1. A push with -pwd: exit 0, the exact text, a mirror, the stamp saved,
#    the password not stored.
run -key pushkey -pwd "s3cret pw"
[ "$rc" = 0 ] || fail "push exited $rc"
expect_success_text 0 "2 (2.93 KB)"
diff -r "$tmp/src" "$tmp/target-PUSHKEY" >/dev/null || fail "target is not a mirror"
grep -Eq '"last_sync": "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"' "$tmp/c.json" ||
  fail "LastSync not saved: $(cat "$tmp/c.json")"
grep -q password_enc "$tmp/c.json" && fail "-pwd was stored"
echo "ok: push with -pwd"

# 2. Nothing changed: nothing goes up.
run -key PUSHKEY -pwd "s3cret pw"
[ "$rc" = 0 ] || fail "second push exited $rc"
expect_success_text 2 "0 (0 B)"
echo "ok: second push uploads nothing"

# 3. No -pwd, no saved password, no terminal: a clear error at once.
start_s=$SECONDS
run -key PUSHKEY
[ "$rc" = 1 ] || fail "no password exited $rc"
grep -q "^Password Required: No password was given" "$tmp/err" || fail "no password message"
[ $((SECONDS - start_s)) -lt 10 ] || fail "no password took too long"
echo "ok: no password and no terminal"

# Interactive runs: the client in a tmux pane (stdin and stderr on the
# terminal, stdout to a file); the pane's terminal settings are kept after
# the client has ended.
start_pane() {
  rm -f "$tmp/rc" "$tmp/out" "$tmp/stty"
  cat >"$tmp/pane.sh" <<EOF
"$client" -config "$tmp/c.json" $* >"$tmp/out"
echo \$? >"$tmp/rc.tmp"
stty -a >"$tmp/stty" 2>&1
mv "$tmp/rc.tmp" "$tmp/rc"
sleep 60
EOF
  # A tmux server per run: a new one on the old socket could meet the old
  # one still shutting down.
  tmux -S "$sock" kill-server >/dev/null 2>&1
  panes=$((panes + 1))
  sock=$tmp/tmux-$panes.sock
  tmux -S "$sock" -f /dev/null new-session -d -x 150 -y 40 "bash $tmp/pane.sh" ||
    fail "tmux did not start"
}
wait_pane() {  # waits (at most 20 s) for the pane to show $1
  for _ in $(seq 200); do
    tmux -S "$sock" capture-pane -p >"$tmp/pane" 2>/dev/null
    grep -qF -- "$1" "$tmp/pane" && return 0
    sleep 0.1
  done
  fail "the terminal never showed \"$1\""
}
wait_rc() {
  for _ in $(seq 300); do
    [ -f "$tmp/rc" ] && { rc=$(cat "$tmp/rc"); tmux -S "$sock" capture-pane -p >"$tmp/pane"; return 0; }
    sleep 0.1
  done
  tmux -S "$sock" capture-pane -p >"$tmp/pane"
  fail "the client did not end"
}
echo_restored() { grep -Eq '(^| )echo( |$)' "$tmp/stty" || fail "terminal echo left off: $(cat "$tmp/stty")"; }

# 4. The terminal prompt: the password typed unseen, the save question
#    answered with Enter (yes); it is then in the file, encrypted.
printf 'alpha, changed' >"$tmp/src/a.txt"
start_pane -key PUSHKEY
wait_pane 'Enter the password for "Docs" (PUSHKEY):'
tmux -S "$sock" send-keys -l "s3cret pw"
tmux -S "$sock" send-keys Enter
wait_pane "Save password for this pairing (encrypted on this PC)? [Y/n]"
tmux -S "$sock" send-keys Enter
wait_rc
[ "$rc" = 0 ] || fail "prompted push exited $rc"
grep -q "s3cret" "$tmp/pane" && fail "the password was echoed"
# A replaced file is not a created one: its bytes count, the file does not.
expect_success_text 1 "0 (14 B)"
grep -q '"password_enc": "' "$tmp/c.json" || fail "password not saved"
grep -q "s3cret" "$tmp/c.json" && fail "password saved in the clear"
echo_restored
echo "ok: terminal prompt saves the password encrypted"

# 5. The saved password is used without a prompt and without a terminal.
run -key PUSHKEY
[ "$rc" = 0 ] || fail "push with the saved password exited $rc"
echo "ok: saved password used"

# 6. A refused -pwd removes the saved password from the file.
run -key PUSHKEY -pwd wrong
[ "$rc" = 1 ] || fail "refused password exited $rc"
grep -qx "Sync Failed: host rejected password: invalid password" "$tmp/err" || fail "refused password message"
grep -q password_enc "$tmp/c.json" && fail "the refused password's saved form is still in the file"
echo "ok: refused password removed from the file"

# 7. Ctrl-C at the prompt: nothing pushed, echo back on, status 130.
start_pane -key PUSHKEY
wait_pane 'Enter the password for "Docs" (PUSHKEY):'
tmux -S "$sock" send-keys -l "half"
tmux -S "$sock" send-keys C-c
wait_rc
[ "$rc" = 130 ] || fail "Ctrl-C at the prompt exited $rc"
[ -s "$tmp/out" ] && fail "Ctrl-C at the prompt printed $(cat "$tmp/out")"
echo_restored
echo "ok: Ctrl-C at the prompt"

# 8. Ctrl-C in the middle of an upload (the Host stalls on the file):
#    "Sync Cancelled", status 130.
start_pane -key STALLKEY -pwd "'s3cret pw'"
wait_pane "Uploading Files to Host..."
tmux -S "$sock" send-keys C-c
wait_rc
[ "$rc" = 130 ] || fail "Ctrl-C during the upload exited $rc"
[ "$(cat "$tmp/out")" = "Sync Cancelled: The file sync was cancelled by the user. No files were corrupted." ] ||
  fail "cancel text"
grep -q '"last_sync": "Never"' "$tmp/c.json" || fail "a cancelled push stamped LastSync"
echo "ok: Ctrl-C during the upload"

# 9. Without -key: the pairings with their Hosts' status.
run
[ "$rc" = 0 ] || fail "list exited $rc"
[ "$(grep -c '^  Host:      online$' "$tmp/out")" = 2 ] || fail "Host status in the list"
echo "PASS"
