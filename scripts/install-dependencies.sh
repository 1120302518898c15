#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# As root it uses apt-get; otherwise it names what is missing and fails.
# Scripts that need more name it as arguments: clang-format (check-format.sh),
# clang (run-tests.sh, run-fuzzer.sh), spin (check-model.sh), the benchmark
# libraries and valgrind (run-benchmarks.sh).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config python3 libboost-dev libgtest-dev libgmock-dev libglib2.0-dev qtbase5-dev graphviz xvfb xauth "$@")
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
