#!/usr/bin/env bash
# The demo push. Until the push exists this shows the client's options.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
"$root/build/native/bin/nimbrel-client" -h || true
