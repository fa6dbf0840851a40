#!/usr/bin/env bash
# Builds and runs a small program against an installed libquarn twice:
# through find_package(quarn) and through pkg-config.
#   consume.sh PREFIX SOURCE_DIR WORK_DIR CXX CXX_FLAGS
set -euo pipefail
prefix=$1 src=$2 work=$3 cxx=$4 cxxflags=$5
expected="Dorr Rx MIMO 4096 16 1209 ok"
mkdir -p "$work"
libdir=$(dirname "$(find "$prefix" -name 'libquarn.so' | head -n 1)")

echo "== find_package(quarn)"
cmake -S "$src/host/tests/consumer" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" > "$work/with-cmake.log"
cmake --build "$work/with-cmake" >> "$work/with-cmake.log"
out=$(LD_LIBRARY_PATH="$libdir" "$work/with-cmake/consumer")
echo "$out"
[[ "$out" == "$expected" ]]

echo "== find_package(quarn) with no pkg-config on the machine"
cmake -S "$src/host/tests/consumer" -B "$work/without-pkg-config" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON > "$work/without-pkg-config.log"
cmake --build "$work/without-pkg-config" >> "$work/without-pkg-config.log"
out=$(LD_LIBRARY_PATH="$libdir" "$work/without-pkg-config/consumer")
echo "$out"
[[ "$out" == "$expected" ]]

echo "== pkg-config --cflags --libs quarn time_stuff"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cxx" $cxxflags -std=c++17 -DWITH_TIME_STUFF "$src/host/tests/consumer/consumer.cc" \
  -o "$work/with-pkg-config" $(pkg-config --cflags --libs quarn time_stuff)
out=$(LD_LIBRARY_PATH="$libdir" "$work/with-pkg-config")
echo "$out"
[[ "$out" == "$expected" ]]
