#!/usr/bin/env bash
# The Host answers LAN discovery: nimbrel-host in one network namespace, the
# client's DiscoverHost in another, joined by a veth pair. Nothing leaves the
# namespaces. Needs root (ip netns); skipped (exit 0 with a note) without it.
#
#   discovery_netns_test.sh NIMBREL_HOST PROBE
set -euo pipefail
host_bin=$1
probe_bin=$2
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2"
  exit 0
fi
tag=$$
hns=nbh-h-$tag
cns=nbh-c-$tag
work=$(mktemp -d)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  ip netns del "$hns" 2>/dev/null || true
  ip netns del "$cns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$hns"
ip netns add "$cns"
ip link add "vh$tag" type veth peer name "vc$tag"
ip link set "vh$tag" netns "$hns"
ip link set "vc$tag" netns "$cns"
ip -n "$hns" addr add 10.231.7.1/24 dev "vh$tag"
ip -n "$cns" addr add 10.231.7.2/24 dev "vc$tag"
for ns in "$hns" "$cns"; do ip -n "$ns" link set lo up; done
ip -n "$hns" link set "vh$tag" up
ip -n "$cns" link set "vc$tag" up

mkdir -p "$work/target"
NIMBREL_HOST_PASSWORD=pw ip netns exec "$hns" "$host_bin" --target "$work/target" \
  --listen 10.231.7.1:0 --state-dir "$work/state" --discovery --name probe-host \
  >"$work/out" 2>"$work/err" &
host_pid=$!
for _ in $(seq 1 100); do
  grep -q '^DISCOVERY ' "$work/out" 2>/dev/null && break
  sleep 0.1
done
listen=$(sed -n 's/^LISTEN //p' "$work/out")
if [ -z "$listen" ]; then
  echo "FAIL: the Host did not start"; cat "$work/err"; exit 1
fi

got=$(ip netns exec "$cns" "$probe_bin" 18421 || true)
echo "probe: $got (Host listens on $listen)"
if [ "$got" != "FOUND $listen" ]; then
  echo "FAIL: expected FOUND $listen"; exit 1
fi
# A request that is not exactly the discovery text gets no answer.
if ip netns exec "$cns" python3 - <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.sendto(b"NIMBRL_DISCOVER\n", ("10.231.7.1", 18421))
try:
    s.recvfrom(2048)
    sys.exit(0)
except socket.timeout:
    sys.exit(1)
PY
then
  echo "FAIL: the Host answered a malformed request"; exit 1
fi
echo PASS
