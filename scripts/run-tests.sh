#!/usr/bin/env bash
# Builds the project and runs every test.
#
#   scripts/run-tests.sh [normal] [asan] [tsan] [asan-blocks] [tsan-blocks] [clang]
#
# Each named build (default: normal) is configured in build/<name>, built and
# run with CTest. asan is AddressSanitizer with UndefinedBehaviorSanitizer,
# halting on the first error; tsan is ThreadSanitizer, with its lock-order
# (deadlock) detection on. Both hand small blocks to malloc so that the
# sanitizer sees each one; asan-blocks and tsan-blocks are the same builds
# with the real small-block allocator. clang is the plain build compiled with
# clang++ instead of g++. Fails on any failure.
#
# VORN_TEST_JOBS sets the number of parallel build and test jobs (default: the
# number of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-dependencies.sh"

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal)
jobs="${VORN_TEST_JOBS:-$(nproc)}"

for build in "${builds[@]}"; do
  compiler=()
  realBlocks=OFF
  case "$build" in
    normal) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    asan-blocks) sanitize="address" realBlocks=ON ;;
    tsan-blocks) sanitize="thread" realBlocks=ON ;;
    clang)
      sanitize=""
      bash "$root/scripts/install-dependencies.sh" clang
      compiler=(-DCMAKE_CXX_COMPILER=clang++)
      ;;
    *)
      echo "unknown build '$build' (normal, asan, tsan, asan-blocks, tsan-blocks or clang)" >&2
      exit 2
      ;;
  esac
  dir="$root/build/$build"
  echo "=== $build build ==="
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_SANITIZE="$sanitize" -DVORN_SANITIZE_REAL_SMALL_BLOCKS="$realBlocks" \
    "${compiler[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=1" \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
done
