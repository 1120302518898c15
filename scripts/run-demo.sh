#!/usr/bin/env bash
# Builds and runs a demonstration of the library: by default the terminal host
# program (Examples/MediaHost), a small media application on a real event
# loop, which finishes by itself and prints a summary of what it delivered;
# with --desktop the same application as a Qt Widgets program
# (Examples/MediaHostQt), in a window.
#
#   scripts/run-demo.sh [--clips N] [--threads N] [--graph FILE] [--help]
#   scripts/run-demo.sh --desktop [--clips N] [--threads N] [--autorun] [--quit]
#                       [--screenshot FILE] [--close-after MS] [--help]
#
# Installs the Debian packages it needs (as root), configures build/demo in
# Release, builds the program and runs it with the arguments given.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-dependencies.sh"

program=MediaHost
if [ "${1:-}" = "--desktop" ]; then
  program=MediaHostQt
  shift
fi

dir="$root/build/demo"
log="$dir/build.log"
mkdir -p "$dir"
echo "Building the demonstration in build/demo ..."
if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF &&
       cmake --build "$dir" --target "$program" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "The build failed; see above." >&2
  exit 1
fi
if [ "$program" = MediaHostQt ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: run it on a desktop, or on a virtual one with" >&2
    echo "  xvfb-run -a bash scripts/run-demo.sh --desktop --autorun --quit --screenshot FILE.png" >&2
    exit 1
  fi
  exec "$dir/Examples/MediaHostQt/MediaHostQt" "$@"
fi
# The station graph goes next to the program unless --graph says otherwise.
exec "$dir/Examples/MediaHost/MediaHost" --graph "$dir/stations.dot" "$@"
