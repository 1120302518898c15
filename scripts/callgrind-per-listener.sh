#!/usr/bin/env bash
# Instructions per listener call, counted by callgrind: repeatable where
# timings are not.
#
#   scripts/callgrind-per-listener.sh [contender...]
#
# Each contender (default: all of the broadcasting ones; see
# Benchmarks/CallgrindProbe.cpp) broadcasts 200 times to 256 listeners inside
# VornProbeMeasuredBroadcasts, the only function callgrind collects in. Prints
# the instructions per listener call of each contender; for the add + remove
# probes (vorn_add_remove, signals2_add_remove, run only when named), the
# instructions per add + remove among 256. For vorn_raw it also prints where
# they go: the functions
# with the most instructions of their own, then inclusive, per listener call.
# Needs build/bench (scripts/run-benchmarks.sh makes it; this script builds it
# when missing). The callgrind files stay in build/bench/callgrind.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
listeners=256
broadcasts=200
contenders=("$@")
[ ${#contenders[@]} -gt 0 ] ||
  contenders=(vorn_raw vorn_weak vorn_safe vorn_station virtual_loop signals2 sigc)

command -v valgrind >/dev/null || bash "$root/scripts/install-dependencies.sh" valgrind
if [ ! -x "$build/Benchmarks/VornCallgrindProbe" ]; then
  bash "$root/scripts/install-dependencies.sh" libbenchmark-dev libsigc++-3.0-dev valgrind
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORN_BUILD_BENCHMARKS=ON -DVORN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target VornCallgrindProbe -j 4 >/dev/null

out="$build/callgrind"
mkdir -p "$out"
calls=$((listeners * broadcasts))

printf '%-14s %s\n' contender "instructions per listener call (N = $listeners)"
for contender in "${contenders[@]}"; do
  file="$out/$contender.out"
  valgrind --tool=callgrind --callgrind-out-file="$file" \
    --toggle-collect=VornProbeMeasuredBroadcasts \
    "$build/Benchmarks/VornCallgrindProbe" "$contender" "$listeners" "$broadcasts" \
    >"$out/$contender.log" 2>&1 || {
      echo "$contender: the probe failed (see $out/$contender.log)" >&2
      exit 1
    }
  total="$(awk '/^(summary|totals):/ { print $2; exit }' "$file")"
  per=$calls
  case "$contender" in *_add_remove) per=$broadcasts ;; esac
  awk -v name="$contender" -v total="$total" -v calls="$per" \
    'BEGIN { printf "%-14s %.1f\n", name, total / calls }'
done

# Where vorn_raw's instructions go, per listener call.
if [ -f "$out/vorn_raw.out" ]; then
  for mode in no yes; do
    echo
    if [ "$mode" = no ]; then
      echo "vorn_raw: instructions of each function itself, per listener call"
    else
      echo "vorn_raw: instructions including callees, per listener call"
    fi
    callgrind_annotate --inclusive="$mode" --threshold=99.5 "$out/vorn_raw.out" 2>/dev/null |
      awk -v calls="$calls" '
        /^-+$/ { rule++; next }
        rule >= 3 && $1 ~ /^[0-9,]+$/ {
          count = $1; gsub(",", "", count)
          $1 = ""; sub(/^ +/, "")
          sub(/^\([^)]*\) */, "")
          sub(/^\?\?\?:/, "")
          sub(/ \[[^]]*\]$/, "")
          if ($0 ~ /PROGRAM TOTALS|below main|libc_start|^main$|^0x|BroadcastOnce|Probe<|VornProbeMeasuredBroadcasts/) {
            next
          }
          if (length($0) > 120) {
            $0 = substr($0, 1, 117) "..."
          }
          if (count / calls >= 0.1 && shown < 25) {
            printf "  %8.2f  %s\n", count / calls, $0
            shown++
          }
        }'
  done
fi
