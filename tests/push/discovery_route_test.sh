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
source "$(dirname "$0")/../netns-lab.sh"
netns_lab_up nbp 10.231.9
mkdir -p "$work/src/sub"
printf 'one\n' >"$work/src/a.txt"
printf 'two\n' >"$work/src/sub/b.txt"
netns_lab_start_host "$host_bin" route-host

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
