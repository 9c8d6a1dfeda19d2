# Sourced by the demo and the benchmarks: a coordination server and a Host on
# loopback, and a client configuration pairing one folder with that Host.
#
#   world_start DIR        starts nimbrel-devserver and nimbrel-host under DIR;
#                          sets SERVER_URL, SYNC_KEY, PASSWORD, HOST_TARGET
#   world_config FILE SRC  writes a client configuration pairing SRC
#   world_stop             stops what world_start started (also on EXIT)
#
# Expects $BIN (the native bin directory) and scripts/make-test-ca.sh.

world_pids=()

world_stop() {
  local pid
  for pid in "${world_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${world_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  world_pids=()
}

# Prints the first line of FILE that starts with PREFIX, waiting up to 10 s.
world_wait_line() {
  local file=$1 prefix=$2 i
  for i in $(seq 1 100); do
    if grep -q "^$prefix" "$file" 2>/dev/null; then grep -m1 "^$prefix" "$file"; return 0; fi
    sleep 0.1
  done
  echo "no '$prefix' line in $file" >&2
  cat "$file" >&2 || true
  return 1
}

world_start() {
  local dir=$1 here listen port
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$dir"
  "$here/make-test-ca.sh" "$dir/ca" >/dev/null
  export SSL_CERT_FILE="$dir/ca/ca.pem"
  # The client keeps its user-bound key for saved passwords here.
  export XDG_CONFIG_HOME="$dir/xdg-config"

  "$BIN/nimbrel-devserver" --cert "$dir/ca/server.pem" --key "$dir/ca/server.key" \
    --listen 127.0.0.1:0 --relay off >"$dir/devserver.out" 2>"$dir/devserver.err" &
  world_pids+=($!)
  listen=$(world_wait_line "$dir/devserver.out" "LISTEN ")
  port=${listen#*https=127.0.0.1:}
  port=${port%% *}
  SERVER_URL="https://localhost:$port/syncconn/"

  SYNC_KEY="DEMO-KEY"
  PASSWORD="demo password $(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  HOST_TARGET="$dir/host-target"
  mkdir -p "$HOST_TARGET"
  NIMBREL_HOST_PASSWORD="$PASSWORD" "$BIN/nimbrel-host" --target "$HOST_TARGET" \
    --listen 127.0.0.1:0 --state-dir "$dir/host-state" --sync-key "$SYNC_KEY" --name demo-host \
    --server "$SERVER_URL" --advertise-lan 127.0.0.1 --advertise-public 127.0.0.1 \
    --register-interval 5 >"$dir/host.out" 2>"$dir/host.err" &
  world_pids+=($!)
  world_wait_line "$dir/host.out" "LISTEN " >/dev/null
}

world_config() {
  local file=$1 src=$2
  cat >"$file" <<JSON
{
  "pairings": [
    {
      "id": "1",
      "name": "$(basename "$src")",
      "sync_key": "$SYNC_KEY",
      "source_folder": "$src",
      "created_at": "$(date '+%Y-%m-%d %H:%M')",
      "last_sync": "Never"
    }
  ],
  "server_url": "$SERVER_URL",
  "timeout_seconds": 10,
  "dry_run": false
}
JSON
}
