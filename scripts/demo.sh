#!/usr/bin/env bash
# The demo: a coordination server and a Host on loopback, a sample folder
# pushed to the Host with live progress, a few changes pushed again (only the
# difference travels), and a check that the Host's folder equals the source.
# Everything it starts is stopped on the way out; everything it makes lives
# in build/demo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BIN="$root/build/native/bin"
demo="$root/build/demo"
. "$here/local-world.sh"
trap world_stop EXIT

for p in nimbrel-client nimbrel-host nimbrel-devserver; do
  [ -x "$BIN/$p" ] || { echo "demo: $BIN/$p is missing; run 'make demo'" >&2; exit 1; }
done
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

rm -rf "$demo"
say "Starting nimbrel-devserver (coordination server) and nimbrel-host on loopback"
world_start "$demo"
echo "server: $SERVER_URL"
echo "Host:   $(grep -m1 '^LISTEN ' "$demo/host.out" | cut -d' ' -f2), sync key $SYNC_KEY, folder $HOST_TARGET"

say "Making a sample folder: nested folders, a few hundred small files, one large file"
src="$demo/My Documents"
mkdir -p "$src"
for d in reports photos "photos/2026 summer" code/src code/include "empty folder"; do mkdir -p "$src/$d"; done
for i in $(seq 1 120); do printf 'report %d\n%s\n' "$i" "$(date)" >"$src/reports/report-$i.txt"; done
for i in $(seq 1 100); do head -c $((1000 + i * 37)) /dev/urandom >"$src/photos/2026 summer/IMG_$i.raw"; done
for i in $(seq 1 80); do printf '// file %d\nint f%d() { return %d; }\n' "$i" "$i" "$i" >"$src/code/src/f$i.cpp"; done
printf 'naïve café notes\n' >"$src/Ünïcode nötes.txt"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$src/large-video.bin"
echo "$(find "$src" -type f | wc -l) files, $(du -sh "$src" | cut -f1)"
world_config "$demo/demo.json" "$src"

# The Host registers within a moment; wait (bounded) until the server says so.
for _ in $(seq 1 100); do
  "$BIN/nimbrel-client" -config "$demo/demo.json" 2>/dev/null | grep -q "online" && break
  sleep 0.1
done

say "The pairings and their Hosts"
"$BIN/nimbrel-client" -config "$demo/demo.json"

say "First push: everything travels"
"$BIN/nimbrel-client" -config "$demo/demo.json" -key "$SYNC_KEY" -pwd "$PASSWORD"

say "Changing, adding and deleting a few files"
printf 'changed\n' >>"$src/reports/report-1.txt"
printf 'new file\n' >"$src/reports/new-report.txt"
rm "$src/code/src/f80.cpp" "$src/photos/2026 summer/IMG_100.raw"
rm -r "$src/empty folder"
mkdir -p "$src/new folder"

say "Second push: only the difference travels"
"$BIN/nimbrel-client" -config "$demo/demo.json" -key "$SYNC_KEY" -pwd "$PASSWORD"

say "Checking that the Host's folder equals the source"
if diff -r "$src" "$HOST_TARGET" >/dev/null &&
   [ "$(cd "$src" && find . -type d | sort)" = "$(cd "$HOST_TARGET" && find . -type d | sort)" ]; then
  echo "The Host's folder is an exact mirror of the source ($(find "$HOST_TARGET" -type f | wc -l) files)."
else
  echo "MISMATCH between the source and the Host's folder:" >&2
  diff -r "$src" "$HOST_TARGET" >&2 || true
  exit 1
fi
