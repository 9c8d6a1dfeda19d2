#!/usr/bin/env bash
# Runs a command in a fresh network namespace with only the loopback
# interface up, so nothing it sends (broadcasts included) leaves the machine.
set -euo pipefail
exec unshare --net --fork -- bash -c 'ip link set lo up && exec "$@"' netns-run "$@"
