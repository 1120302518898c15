#!/usr/bin/env bash
# The library as its users take it in.
#
#   scripts/test-install.sh BUILD_DIR [COMPONENT...]
#     Installs a built tree into one scratch prefix, then, against it and
#     without LD_LIBRARY_PATH:
#     - loads every installed library with dlopen (each finds its own
#       dependencies);
#     - builds and runs the programs of Examples/Consumer through the CMake
#       package, those that link only one integration among them (one per
#       COMPONENT, e.g. Asio GLib Qt: the integrations the tree built);
#     - checks the package's answers (Examples/Consumer/PackageChecks): a
#       missing component named in the failure, an optional one reported
#       missing, the consumer's variables left alone;
#     - builds and runs the same programs through pkg-config, one per
#       pkg-config file, and compares every file's version.
#
#   scripts/test-install.sh --subproject
#     Builds Examples/Consumer/Subproject, which takes this source tree in with
#     FetchContent, and runs its programs; then configures it with each
#     integration turned off by its option (the others still built), and
#     builds and runs it with all three off.
#
# VORN_CONSUMER_CXX is the C++ compiler of the consumers (default: c++);
# VORN_TEST_JOBS the number of parallel build jobs (default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
consumers="$root/Examples/Consumer"
cxx="${VORN_CONSUMER_CXX:-c++}"
jobs="${VORN_TEST_JOBS:-2}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH

configure() {
  cmake -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$scratch/configure.log" 2>&1 || {
    cat "$scratch/configure.log" >&2
    return 1
  }
}

build() {
  cmake --build "$1" -j "$jobs" >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log" >&2
    return 1
  }
}

if [ "${1:-}" = "--subproject" ]; then
  echo "--- consumer that builds the library as a subproject (FetchContent)"
  configure -S "$consumers/Subproject" -B "$scratch/subproject" -DVORN_SOURCE_DIR="$root"
  build "$scratch/subproject"
  "$scratch/subproject/consumer"
  "$scratch/subproject/consumer-asio"
  echo "--- each integration left out by its option"
  for integration in Asio GLib Qt; do
    upper="${integration^^}"
    kept="$(printf '%s\n' Asio GLib Qt | grep -vx "$integration" | paste -sd ';')"
    configure -S "$consumers/Subproject" -B "$scratch/without-${integration,,}" \
      -DVORN_SOURCE_DIR="$root" -DVORN_BUILD_"$upper"=OFF -DVORN_EXPECT_INTEGRATIONS="$kept"
    echo "VORN_BUILD_$upper=OFF: only $kept: ok"
  done
  configure -S "$consumers/Subproject" -B "$scratch/library-only" -DVORN_SOURCE_DIR="$root" \
    -DVORN_BUILD_ASIO=OFF -DVORN_BUILD_GLIB=OFF -DVORN_BUILD_QT=OFF -DVORN_EXPECT_INTEGRATIONS=""
  build "$scratch/library-only"
  "$scratch/library-only/consumer"
  echo "every integration off: the library alone builds and runs: ok"
  exit 0
fi

build_dir="$(cd "$1" && pwd)"
shift
components=("$@")
prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name vornmessaging.pc)")/.."
libdir="$(cd "$libdir" && pwd)"

echo "--- every installed library loads by itself"
for library in "$libdir"/lib*.so.[0-9]*; do
  [ -L "$library" ] && continue
  python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1], ctypes.RTLD_GLOBAL)' "$library" ||
    { echo "cannot load $library on its own" >&2; exit 1; }
done

echo "--- consumers through find_package"
configure -S "$consumers" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix"
build "$scratch/cmake-build"
"$scratch/cmake-build/consumer"
"$scratch/cmake-build/consumer-asio"
for component in "${components[@]}"; do
  "$scratch/cmake-build/consumer-only-${component,,}"
done

echo "--- the package's answers"
checks="$consumers/PackageChecks"
if cmake -S "$checks" -B "$scratch/check-missing" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVORN_CHECK=missing-component >"$scratch/missing.log" 2>&1; then
  echo "find_package succeeded with a missing required component" >&2
  exit 1
fi
grep -q "the component NoSuchIntegration" "$scratch/missing.log" || {
  cat "$scratch/missing.log" >&2
  echo "find_package's failure does not name the missing component" >&2
  exit 1
}
echo "a missing required component is named: ok"
configure -S "$checks" -B "$scratch/check-optional" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVORN_CHECK=optional-component
echo "a missing optional component is reported missing, also under old policies: ok"
component_list="$(IFS=';'; echo "Asio;${components[*]}")"
configure -S "$checks" -B "$scratch/check-variables" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVORN_CHECK=variables -DVORN_CHECK_COMPONENTS="$component_list"
echo "the consumer's variables are left as they were: ok"

echo "--- consumers through pkg-config, built as the README says"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
version="$(pkg-config --modversion vornmessaging)"
flags=(-std=c++17 -Wall -Wextra -Werror -DVORN_CONSUMER_EXPECTED_VERSION="\"$version\"")
# The prefix is outside the loader's path: without a run path of its own the
# program does not start, as the README warns.
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" -o "$scratch/consumer-pc-no-rpath" "$consumers/main.cpp" \
  $(pkg-config --cflags --libs vornmessaging)
if "$scratch/consumer-pc-no-rpath" 2>"$scratch/no-rpath.log"; then
  echo "a pkg-config consumer without a run path started from a prefix outside the loader's path" >&2
  exit 1
fi
grep -q "error while loading shared libraries: libVornMessaging" "$scratch/no-rpath.log" || {
  cat "$scratch/no-rpath.log" >&2
  exit 1
}
echo "without -Wl,-rpath the program does not start: ok"
# The README's command: the run path is the package's own libdir.
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" -o "$scratch/consumer-pc" "$consumers/main.cpp" \
  $(pkg-config --cflags --libs vornmessaging) -Wl,-rpath,"$(pkg-config --variable=libdir vornmessaging)"
"$scratch/consumer-pc"
for component in "${components[@]}"; do
  lower="${component,,}"
  module="vornmessaging-$lower"
  [ "$(pkg-config --modversion "$module")" = "$version" ] ||
    { echo "$module.pc has another version than vornmessaging.pc" >&2; exit 1; }
  extra=()
  # Qt's headers insist on position-independent code.
  [ "$component" = "Qt" ] && extra=(-fPIC $(pkg-config --cflags --libs Qt5Core))
  # Only the libraries each program calls are recorded (--as-needed), and the
  # program itself finds just those; the libraries find the rest.
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 -Wall -Wextra -Werror -o "$scratch/consumer-only-$lower-pc" \
    "$consumers/Only$component.cpp" $(pkg-config --cflags --libs "$module") "${extra[@]}" \
    -Wl,--as-needed -Wl,-rpath,"$(pkg-config --variable=libdir "$module")" -pthread
  "$scratch/consumer-only-$lower-pc"
done
