#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in a build directory of their own, and runs
# each for a bounded time over its kept corpus. New inputs go to a scratch
# directory, so the kept corpus stays as committed.
#
#   scripts/fuzz.sh [seconds-per-target]     (default 20; FUZZ_BUILD_DIR overrides the build dir)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-20}}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=(frame_fuzz record_fuzz path_fuzz host_session_fuzz)

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

artifacts=$build/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for t in "${targets[@]}"; do
  echo "== $t (${seconds}s)"
  mkdir -p "$scratch/$t"
  if ! (cd "$scratch" && "$build/bin/$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch/$t" "$root/tests/fuzz/corpus/$t"); then
    echo "!! $t found a failure; the crashing input is in the output above" >&2
    status=1
  fi
done
exit $status
