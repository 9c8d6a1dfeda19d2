#!/usr/bin/env bash
# The demo: a coordination server and a Host on loopback, a sample folder
# pushed to the Host with live progress, a few changes pushed again (only the
# difference travels), and a check that the Host's folder equals the source.
# Everything it starts is stopped on the way out; everything it makes lives
# in build/demo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin="$root/build/native/bin"
demo="$root/build/demo"

for p in nimbrel-client nimbrel-host nimbrel-devserver; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p is missing; run 'make demo'" >&2; exit 1; }
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Reads the first line of a started program's output file, bounded in time.
wait_line() {
  local file=$1 prefix=$2 i
  for i in $(seq 1 100); do
    if grep -q "^$prefix" "$file" 2>/dev/null; then grep -m1 "^$prefix" "$file"; return 0; fi
    sleep 0.1
  done
  echo "demo: no '$prefix' line in $file" >&2
  cat "$file" >&2 || true
  return 1
}

rm -rf "$demo"
mkdir -p "$demo"

say "Test certificate authority for the local coordination server"
"$here/make-test-ca.sh" "$demo/ca" >/dev/null
export SSL_CERT_FILE="$demo/ca/ca.pem"
# The client keeps its user-bound key for saved passwords here.
export XDG_CONFIG_HOME="$demo/xdg-config"

say "Starting nimbrel-devserver (coordination server) on loopback"
"$bin/nimbrel-devserver" --cert "$demo/ca/server.pem" --key "$demo/ca/server.key" \
  --listen 127.0.0.1:0 --relay off >"$demo/devserver.out" 2>"$demo/devserver.err" &
pids+=($!)
listen=$(wait_line "$demo/devserver.out" "LISTEN ")
https_port=${listen#*https=127.0.0.1:}
https_port=${https_port%% *}
server_url="https://localhost:$https_port/syncconn/"
echo "server: $server_url"

say "Starting nimbrel-host, registered under the sync key DEMO-KEY"
sync_key="DEMO-KEY"
password="demo password $(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$demo/host-target"
NIMBREL_HOST_PASSWORD="$password" "$bin/nimbrel-host" --target "$demo/host-target" \
  --listen 127.0.0.1:0 --state-dir "$demo/host-state" --sync-key "$sync_key" --name demo-host \
  --server "$server_url" --advertise-lan 127.0.0.1 --advertise-public 127.0.0.1 \
  --register-interval 5 >"$demo/host.out" 2>"$demo/host.err" &
pids+=($!)
wait_line "$demo/host.out" "LISTEN "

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

# The pairing, in the client's own configuration format. The password is
# given on the command line for the demo and never saved.
cat >"$demo/demo.json" <<JSON
{
  "pairings": [
    {
      "id": "1",
      "name": "My Documents",
      "sync_key": "$sync_key",
      "source_folder": "$src",
      "created_at": "$(date '+%Y-%m-%d %H:%M')",
      "last_sync": "Never"
    }
  ],
  "server_url": "$server_url",
  "timeout_seconds": 10,
  "dry_run": false
}
JSON

# Waits (bounded) until the Host has registered.
for i in $(seq 1 100); do
  if "$bin/nimbrel-client" -config "$demo/demo.json" 2>/dev/null | grep -q "online"; then break; fi
  sleep 0.1
done

say "The pairings and their Hosts"
"$bin/nimbrel-client" -config "$demo/demo.json"

say "First push: everything travels"
"$bin/nimbrel-client" -config "$demo/demo.json" -key "$sync_key" -pwd "$password"

say "Changing, adding and deleting a few files"
printf 'changed\n' >>"$src/reports/report-1.txt"
printf 'new file\n' >"$src/reports/new-report.txt"
rm "$src/code/src/f80.cpp" "$src/photos/2026 summer/IMG_100.raw"
rm -r "$src/empty folder"
mkdir -p "$src/new folder"

say "Second push: only the difference travels"
"$bin/nimbrel-client" -config "$demo/demo.json" -key "$sync_key" -pwd "$password"

say "Checking that the Host's folder equals the source"
if diff -r "$src" "$demo/host-target" >/dev/null && \
   [ "$(cd "$src" && find . -type d | sort)" = "$(cd "$demo/host-target" && find . -type d | sort)" ]; then
  echo "The Host's folder is an exact mirror of the source ($(find "$demo/host-target" -type f | wc -l) files)."
else
  echo "MISMATCH between the source and the Host's folder:" >&2
  diff -r "$src" "$demo/host-target" >&2 || true
  exit 1
fi
