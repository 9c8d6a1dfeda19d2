#!/usr/bin/env bash
# A push through the cascade's legacy step when only LAN discovery can find
# the Host: nimbrel-host in one network namespace, the client in another,
# joined by a veth pair; the relay the look-up names does not answer.
# Nothing leaves the namespaces. Needs root (ip netns).
#
#   discovery_route_test.sh NIMBREL_HOST PROBE
set -euo pipefail
host_bin=$1
probe_bin=$2
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: needs root and iproute2"
  exit 0
fi
tag=$$
hns=nbp-h-$tag
cns=nbp-c-$tag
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
ip link add "ph$tag" type veth peer name "pc$tag"
ip link set "ph$tag" netns "$hns"
ip link set "pc$tag" netns "$cns"
ip -n "$hns" addr add 10.231.9.1/24 dev "ph$tag"
ip -n "$cns" addr add 10.231.9.2/24 dev "pc$tag"
for ns in "$hns" "$cns"; do ip -n "$ns" link set lo up; done
ip -n "$hns" link set "ph$tag" up
ip -n "$cns" link set "pc$tag" up

mkdir -p "$work/target" "$work/src/sub"
printf 'one\n' >"$work/src/a.txt"
printf 'two\n' >"$work/src/sub/b.txt"
NIMBREL_HOST_PASSWORD=pw ip netns exec "$hns" "$host_bin" --target "$work/target" \
  --listen 10.231.9.1:0 --state-dir "$work/state" --discovery --name route-host \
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

out=$(ip netns exec "$cns" "$probe_bin" "$work/src" KEY pw 127.0.0.1:1 || true)
echo "$out"
if ! grep -qx "LABEL direct ($listen)" <<<"$out"; then
  echo "FAIL: expected the route 'direct ($listen)'"; exit 1
fi
if ! grep -qx "OK created=2" <<<"$out"; then
  echo "FAIL: the push did not complete"; exit 1
fi
if ! diff -r "$work/src" "$work/target"; then
  echo "FAIL: the Host's folder differs from the source"; exit 1
fi
echo PASS
