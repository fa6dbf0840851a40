#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds and runs consumers
# against it (consume.sh), and runs an installed program.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX CXX_FLAGS
set -euo pipefail
build=$1 src=$2 work=$3 cxx=$4 cxxflags=$5

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
bash "$src/host/tests/consume.sh" "$prefix" "$src" "$work" "$cxx" "$cxxflags"

program="$prefix/bin/quarn_capture"
if readelf -d "$program" | grep -q RUNPATH; then
  echo "== installed quarn_capture finds its library through its RUNPATH"
  "$program" -h | head -n 1
else
  # Configured for a system prefix, where the loader finds the library.
  echo "== installed quarn_capture has no RUNPATH; run with the library's path"
  LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libquarn.so' | head -n 1)") "$program" -h | head -n 1
fi

module=$(find "$prefix" -name '_quarn.*.so' | head -n 1)
if [[ -n "$module" ]]; then
  echo "== the installed Python module imports"
  site=$(dirname "$(dirname "$module")")
  libpath=""
  readelf -d "$module" | grep -q RUNPATH || libpath=$(dirname "$(find "$prefix" -name 'libquarn.so' | head -n 1)")
  out=$(PYTHONPATH="$site" LD_LIBRARY_PATH="$libpath" /usr/bin/python3 -c 'import quarn; print(quarn.dbid_name(0x43), quarn.__file__)')
  echo "$out"
  [[ "$out" == "Dorr Rx MIMO $site/quarn/__init__.py" ]]
fi
