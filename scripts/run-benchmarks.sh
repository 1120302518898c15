#!/usr/bin/env bash
# Builds the benchmark suite in the release configuration and runs all of it:
# the timed benchmarks (five repetitions, medians), the scaling benchmarks
# (three repetitions, medians), the memory benchmarks and the callgrind
# instruction counts; then prints the tables of ratios.
#
#   scripts/run-benchmarks.sh [Google Benchmark options for the timed part]
#
# e.g. --benchmark_filter=Broadcast/vorn_raw to time only those. Results stay
# in build/bench (timing.json, scaling.json, memory.json, callgrind.txt,
# summary.md). Fails when a benchmark reports a wrong count or fails otherwise.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
bash "$root/scripts/install-dependencies.sh" libbenchmark-dev libsigc++-3.0-dev valgrind

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_BENCHMARKS=ON -DVORN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4

fail() {
  echo "run-benchmarks: $1" >&2
  exit 1
}

echo "=== timed benchmarks ==="
"$build/Benchmarks/VornBenchmarks" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out="$build/timing.json" --benchmark_out_format=json "$@" ||
  fail "a timed benchmark counted wrongly or failed"

echo "=== scaling benchmarks ==="
"$build/Benchmarks/VornScalingBenchmarks" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.1 \
  --benchmark_out="$build/scaling.json" --benchmark_out_format=json ||
  fail "a scaling benchmark counted wrongly or failed"

echo "=== memory benchmarks ==="
"$build/Benchmarks/VornMemoryBenchmarks" \
  --benchmark_out="$build/memory.json" --benchmark_out_format=json ||
  fail "a memory benchmark counted wrongly or failed"

echo "=== instructions per listener call (callgrind) ==="
bash "$root/scripts/callgrind-per-listener.sh" | tee "$build/callgrind.txt" ||
  fail "a callgrind probe counted wrongly or failed"

echo "=== summary ==="
if command -v python3 >/dev/null; then
  python3 "$root/Benchmarks/summarize.py" "$build/timing.json" "$build/memory.json" \
    "$build/callgrind.txt" --scaling "$build/scaling.json" | tee "$build/summary.md" ||
    fail "a benchmark failed (see above)"
else
  # Without Python there is no table, but a failure must still fail the run.
  ! grep -q '"error_occurred": true' "$build/timing.json" "$build/scaling.json" \
    "$build/memory.json" ||
    fail "a benchmark failed (see above)"
  echo "python3 is missing: no summary table (the JSON results are in $build)"
fi
