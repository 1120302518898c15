#!/usr/bin/env bash
# Builds and runs the demonstration host program (Examples/MediaHost): a small
# media application on a real event loop, which finishes by itself and prints
# a summary of what it delivered.
#
#   scripts/run-demo.sh [--clips N] [--threads N] [--help]
#
# Installs the Debian packages it needs (as root), configures build/demo in
# Release, builds the program and runs it with the arguments given.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-dependencies.sh"

dir="$root/build/demo"
log="$dir/build.log"
mkdir -p "$dir"
echo "Building the demonstration in build/demo ..."
if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF &&
       cmake --build "$dir" --target MediaHost -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "The build failed; see above." >&2
  exit 1
fi
# The station graph goes next to the program unless --graph says otherwise.
exec "$dir/Examples/MediaHost/MediaHost" --graph "$dir/stations.dot" "$@"
