#!/usr/bin/env bash
# Builds the libFuzzer harness with clang under AddressSanitizer (with
# UndefinedBehaviorSanitizer) in build/fuzz and runs it for a bounded time.
#
#   scripts/run-fuzzer.sh [seconds]     (default 60)
#
# Starts from the seed corpus in Fuzz/corpus; new inputs go to
# build/fuzz/corpus, a crashing input to build/fuzz/artifacts/. Fails when the
# fuzzer finds a crash, a leak or a broken delivery rule. VORN_STRESS_OPS
# chooses the lifetime operations, as for the stress test (default all); an
# input means other operations under another choice.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
jobs="${VORN_JOBS:-$(nproc)}"
bash "$root/scripts/install-dependencies.sh" clang libclang-rt-14-dev

dir="$root/build/fuzz"
CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVORN_SANITIZE=address -DVORN_BUILD_TESTS=OFF \
  -DVORN_BUILD_FUZZER=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$dir" -j "$jobs" --target VornFuzzOperations

mkdir -p "$dir/corpus" "$dir/artifacts"
echo "=== fuzzing for ${seconds} s"
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$dir/Fuzz/VornFuzzOperations" -max_total_time="$seconds" -max_len=4096 -timeout=60 \
  -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$root/Fuzz/corpus"
