#!/usr/bin/env bash
# The Host answers LAN discovery: nimbrel-host in one network namespace, the
# client's DiscoverHost in another, joined by a veth pair. Nothing leaves the
# namespaces. Needs root (ip netns); skipped (exit 0 with a note) without it.
#
#   discovery_netns_test.sh NIMBREL_HOST PROBE
set -euo pipefail
host_bin=$1
probe_bin=$2
source "$(dirname "$0")/../netns-lab.sh"
netns_lab_up nbh 10.231.7
netns_lab_start_host "$host_bin" probe-host

got=$(ip netns exec "$cns" "$probe_bin" 18421 || true)
echo "probe: $got (Host listens on $listen)"
if [ "$got" != "FOUND $listen" ]; then
  echo "FAIL: expected FOUND $listen"; exit 1
fi
# A request that is not exactly the discovery text gets no answer.
if ip netns exec "$cns" python3 - "$host_ip" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.sendto(b"NIMBRL_DISCOVER\n", (sys.argv[1], 18421))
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
