#!/usr/bin/env bash
# Push benchmark on loopback with nimbrel-host and nimbrel-devserver, through
# the real command-line client. Prints figures; asserts nothing.
#
#   scripts/bench-push.sh            (needs a native build; about 2 GiB of disk)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BIN="$root/build/native/bin"
work="$root/build/bench-push"
. "$here/local-world.sh"
trap 'world_stop; rm -rf "$work"' EXIT

rm -rf "$work"
world_start "$work"
cfg="$work/bench.json"

# Seconds (wall) and peak resident KiB of one client push into FILE.
push_timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" \
    "$BIN/nimbrel-client" -config "$cfg" -key "$SYNC_KEY" -pwd "$PASSWORD" >"$work/push.out" 2>/dev/null ||
    { echo "push failed:"; cat "$work/push.out"; exit 1; }
  cat "$work/time.out"
}
fresh_target() { find "$HOST_TARGET" -mindepth 1 -delete; }
secs() { /usr/bin/time -f '%e' "$@" 2>&1 >/dev/null | tail -1; }

echo "== one 1 GiB file, first push"
src="$work/big"; mkdir -p "$src"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$src/one.bin"
world_config "$cfg" "$src"; fresh_target
sha=$(secs sha256sum "$src/one.bin")
read -r t mem < <(push_timed)
awk -v t="$t" -v s="$sha" -v m="$mem" 'BEGIN {
  printf "push %.2f s  (%.1f MB/s)   sha256sum %.2f s   ratio %.2fx (goal <= 2.5x)   client peak %.1f MiB\n",
    t, 1024 / t, s, t / s, m / 1024 }'
rm -rf "$src"

echo "== 10,000 files of 4 KiB, first push"
src="$work/small"; mkdir -p "$src"
for d in $(seq 0 99); do
  mkdir -p "$src/d$d"
  for f in $(seq 0 99); do head -c 4096 /dev/zero >"$src/d$d/f$f"; done
done
world_config "$cfg" "$src"; fresh_target
read -r t mem < <(push_timed)
awk -v t="$t" -v m="$mem" 'BEGIN {
  printf "push %.2f s  (%.0f files/s, goal >= 3000)   client peak %.1f MiB\n", t, 10000 / t, m / 1024 }'
rm -rf "$src"

echo "== 100,000 unchanged files, repeat push"
src="$work/many"; mkdir -p "$src"
for d in $(seq 0 99); do
  mkdir -p "$src/d$d"
  (cd "$src/d$d" && for f in $(seq 0 999); do : >"f$f"; done)
done
world_config "$cfg" "$src"; fresh_target
push_timed >/dev/null
find_t=$(secs find "$src" -type f)
# find reads names only; a push needs every file's size and time, on both
# sides, so a find that reads them too is printed beside it.
stat_t=$(secs find "$src" -type f -printf '%s %T@\n')
read -r t mem < <(push_timed)
awk -v t="$t" -v f="$find_t" -v st="$stat_t" -v m="$mem" 'BEGIN {
  printf "repeat push %.2f s   find %.2f s   ratio %.2fx (goal <= 2x)   find with sizes and times %.2f s   client peak %.1f MiB\n",
    t, f, (f > 0 ? t / f : 0), st, m / 1024 }'
