#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, then builds and runs the
# consumer programs of Examples/Consumer against it: through the CMake package
# (with the Asio component) and through pkg-config.
#
#   scripts/test-install.sh BUILD_DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

echo "--- consumer through find_package"
cmake -S "$root/Examples/Consumer" -B "$scratch/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/consumer"
"$scratch/cmake-build/consumer-asio"

echo "--- consumer through pkg-config"
libdir="$(dirname "$(find "$scratch/prefix" -name vornmessaging.pc)")/.."
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/consumer-pc" "$root/Examples/Consumer/main.cpp" \
  $(pkg-config --cflags --libs vornmessaging) -pthread
LD_LIBRARY_PATH="$libdir" "$scratch/consumer-pc"
