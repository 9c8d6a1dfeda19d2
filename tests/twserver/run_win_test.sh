#!/usr/bin/env bash
# Runs the Windows coordination-client test under Wine against Linux servers
# on loopback: nimbrel-devserver and nimbrel-test-replies from the native
# build, with a throwaway CA whose certificate the test adds to (and removes
# from) the Wine prefix's "Root" store.
#
#   run_win_test.sh TEST.exe NATIVE_BIN_DIR
set -uo pipefail
exe=$1
bin=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
for prog in nimbrel-devserver nimbrel-test-replies; do
  if [ ! -x "$bin/$prog" ]; then
    echo "run_win_test.sh: $bin/$prog is missing; build the native tree first (make native)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/make-test-ca.sh" "$work" || exit 1

# Starts a server in the background and waits (at most 10 s) for its LISTEN line.
start() {
  local out=$1; shift
  "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^LISTEN ' "$out" && return 0
    sleep 0.1
  done
  echo "run_win_test.sh: $1 did not start:" >&2
  cat "$out.err" >&2
  return 1
}
start "$work/dev.out" "$bin/nimbrel-devserver" --cert "$work/server.pem" --key "$work/server.key" \
  --listen 127.0.0.1:0 --relay off || exit 1
start "$work/replies.out" "$bin/nimbrel-test-replies" "$work/server.pem" "$work/server.key" || exit 1

port() { sed -n 's/^LISTEN https=[^ ]*:\([0-9]*\).*/\1/p' "$1"; }
# Under Wine a certificate is matched by host name only, so "localhost".
export NIMBREL_TW_DEVSERVER="https://localhost:$(port "$work/dev.out")/syncconn/"
export NIMBREL_TW_REPLIES="https://localhost:$(port "$work/replies.out")"
export NIMBREL_TW_CA_B64=$(openssl x509 -in "$work/ca.pem" -outform DER | base64 -w0)

"$root/scripts/wine-run.sh" "$exe"
