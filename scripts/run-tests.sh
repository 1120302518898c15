#!/usr/bin/env bash
# Builds the project and runs every test.
#
#   scripts/run-tests.sh [normal] [asan] [tsan] [clang]
#
# Each named build (default: normal) is configured in build/<name>, built and
# run with CTest. asan is AddressSanitizer with UndefinedBehaviorSanitizer,
# halting on the first error; tsan is ThreadSanitizer; clang is the plain build
# compiled with clang++ instead of g++. Fails on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-dependencies.sh"

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal)
jobs="$(nproc)"

for build in "${builds[@]}"; do
  compiler=()
  case "$build" in
    normal) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    clang)
      sanitize=""
      bash "$root/scripts/install-dependencies.sh" clang
      compiler=(-DCMAKE_CXX_COMPILER=clang++)
      ;;
    *) echo "unknown build '$build' (normal, asan, tsan or clang)" >&2; exit 2 ;;
  esac
  dir="$root/build/$build"
  echo "=== $build build ==="
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_SANITIZE="$sanitize" "${compiler[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
done
