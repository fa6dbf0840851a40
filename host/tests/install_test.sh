#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small
# program against it twice: through find_package(quarn) and through
# pkg-config.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX CXX_FLAGS
set -euo pipefail
build=$1 src=$2 work=$3 cxx=$4 cxxflags=$5
expected="Dorr Rx MIMO 4096 16 1209 ok"

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

echo "== find_package(quarn)"
cmake -S "$src/host/tests/consumer" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" > "$work/with-cmake.log"
cmake --build "$work/with-cmake" >> "$work/with-cmake.log"
out=$("$work/with-cmake/consumer")
echo "$out"
[[ "$out" == "$expected" ]]

echo "== pkg-config --cflags --libs quarn"
libdir=$(dirname "$(find "$prefix" -name quarn.pc)")
export PKG_CONFIG_PATH="$libdir"
# shellcheck disable=SC2046,SC2086
"$cxx" $cxxflags -std=c++17 "$src/host/tests/consumer/consumer.cc" -o "$work/with-pkg-config" \
  $(pkg-config --cflags --libs quarn)
out=$(LD_LIBRARY_PATH="$libdir/.." "$work/with-pkg-config")
echo "$out"
[[ "$out" == "$expected" ]]

echo "== installed quarn_capture finds its library"
"$prefix/bin/quarn_capture" -h | head -n 1
