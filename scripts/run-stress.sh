#!/usr/bin/env bash
# The long run of the model-checked stress test, in build/stress.
#
#   scripts/run-stress.sh [seconds-per-test] [seed] [normal|asan|tsan]
#
# Defaults: 300 s for each of the four stress tests, a fresh seed, the plain
# build. The seed is printed; pass it again to replay the main thread's
# choices. Fails on the first broken rule, with the operations that led to it.
# VORN_STRESS_OPS chooses the lifetime operations (default all), e.g.
# VORN_STRESS_OPS=relay,dispose or VORN_STRESS_OPS=-terminate,-restart; the
# names are listed in Tests/Stress/StressDriver.h.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-300}"
seed="${2:-}"
build="${3:-normal}"
jobs="${VORN_JOBS:-$(nproc)}"
case "$build" in
  normal) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown build '$build' (normal, asan or tsan)" >&2; exit 2 ;;
esac
bash "$root/scripts/install-dependencies.sh"

dir="$root/build/stress-$build"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$jobs" --target StressTests

export VORN_STRESS_SECONDS="$seconds"
if [ -n "$seed" ]; then
  export VORN_STRESS_SEED="$seed"
fi
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=1" \
  "$dir/Tests/StressTests"
