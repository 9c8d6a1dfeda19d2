# A two-namespace lab for tests that broadcast: a Host namespace and a client
# namespace joined by a veth pair, with nothing reaching any other network.
# Sourced by test scripts:
#
#   source netns-lab.sh
#   netns_lab_up PREFIX SUBNET        # e.g. nbh 10.231.7
#   netns_lab_start_host HOST_BIN NAME
#   ip netns exec "$cns" ...
#
# netns_lab_up skips the test (exit 0 with a note) without root or iproute2.
# It sets hns and cns (the namespaces), host_ip and client_ip (SUBNET.1 and
# SUBNET.2) and work (a scratch folder), and removes all of them on exit,
# stopping the Host first. netns_lab_start_host runs nimbrel-host (password
# "pw", target "$work/target") in the Host namespace with discovery on, waits
# for it to be ready and sets host_pid and listen (its "ip:port").

netns_lab_up() {
  local prefix=$1 subnet=$2
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "SKIP: needs root and iproute2"
    exit 0
  fi
  local tag=$$
  hns=$prefix-h-$tag
  cns=$prefix-c-$tag
  host_ip=$subnet.1
  client_ip=$subnet.2
  work=$(mktemp -d)
  host_pid=
  trap netns_lab_down EXIT

  ip netns add "$hns"
  ip netns add "$cns"
  ip link add "${prefix}h$tag" type veth peer name "${prefix}c$tag"
  ip link set "${prefix}h$tag" netns "$hns"
  ip link set "${prefix}c$tag" netns "$cns"
  ip -n "$hns" addr add "$host_ip/24" dev "${prefix}h$tag"
  ip -n "$cns" addr add "$client_ip/24" dev "${prefix}c$tag"
  local ns
  for ns in "$hns" "$cns"; do ip -n "$ns" link set lo up; done
  ip -n "$hns" link set "${prefix}h$tag" up
  ip -n "$cns" link set "${prefix}c$tag" up
}

netns_lab_down() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  ip netns del "$hns" 2>/dev/null || true
  ip netns del "$cns" 2>/dev/null || true
  rm -rf "$work"
}

netns_lab_start_host() {
  local host_bin=$1 name=$2
  mkdir -p "$work/target"
  NIMBREL_HOST_PASSWORD=pw ip netns exec "$hns" "$host_bin" --target "$work/target" \
    --listen "$host_ip:0" --state-dir "$work/state" --discovery --name "$name" \
    >"$work/out" 2>"$work/err" &
  host_pid=$!
  local _
  for _ in $(seq 1 100); do
    grep -q '^DISCOVERY ' "$work/out" 2>/dev/null && break
    sleep 0.1
  done
  listen=$(sed -n 's/^LISTEN //p' "$work/out")
  if [ -z "$listen" ]; then
    echo "FAIL: the Host did not start"; cat "$work/err"; exit 1
  fi
}
