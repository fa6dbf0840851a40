#!/usr/bin/env bash
# Follows README.md from the top, as a new user would, with its commands as
# written: the quick start on the emulated board, the C++ example built and
# run, the install under ~/.local (a HOME of the test's own) and each front
# end used from there, and the install under /usr/local into a staging root
# (DESTDIR), its files where the system looks.
#   readme_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$1 build=$2 work=$3
[[ -d "$build/python/quarn" && -e "$build/host/soapy/libquarnSupport.so" ]] &&
  /usr/bin/python3 -c 'import numpy, SoapySDR, gnuradio.soapy' 2> /dev/null ||
  { echo "readme_test: needs the Python and SoapySDR modules, and GNU Radio's soapy blocks"; exit 77; }
rm -rf "$work"
mkdir -p "$work/tree" "$work/home"

# The README's fenced sh block that holds TEXT.
block() {
  /usr/bin/python3 - "$src/README.md" "$1" <<'PY'
import re, sys
text, want = open(sys.argv[1]).read(), sys.argv[2]
found = [b for b in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M) if want in b]
if len(found) != 1:
    sys.exit(f"README.md has {len(found)} sh blocks with {want!r}")
print(found[0], end="")
PY
}

# A copy of the tree as a clone has it, the build being this one.
tar -C "$src" --exclude='./build*' --exclude=./dist --exclude=./.git --exclude='./obj-*' -cf - . |
  tar -C "$work/tree" -xf -
ln -s "$build" "$work/tree/build"
cd "$work/tree"
export HOME=$work/home PATH=/usr/local/bin:/usr/bin:/bin
unset PYTHONPATH SOAPY_SDR_PLUGIN_PATH PKG_CONFIG_PATH LD_LIBRARY_PATH QUARN_LOG

# Runs bash on standard input; its output, which must hold each of the
# lines given.
expect() {
  local out status=0
  out=$(bash -euo pipefail 2>&1) || status=$?
  echo "$out"
  [[ $status -eq 0 ]] || { echo "readme_test: status $status"; exit 1; }
  local line
  for line in "$@"; do
    grep -qF -- "$line" <<< "$out" || { echo "readme_test: no line with '$line'"; exit 1; }
  done
}

echo "== the quick start (scripts/build is this build)"
{ block "scripts/build" | grep -v "^scripts/build$"
  block "quarn_capture -N 8M -o x.bin"
  block "examples/read.py"
  block "examples/typical_use.cc"; } |
  expect "every word is right" "words, 0 overruns, the counting pattern intact" "500000 samples at 500000 S/s" \
         "the strongest frequency: +100.0 kHz from the centre" "driver=quarn" \
         "request 0x81 answered 4 bytes, the first 0x01" "read 1048576 bytes, 0 overruns"

echo "== the C++ example in the README is examples/typical_use.cc"
/usr/bin/python3 - README.md examples/typical_use.cc <<'PY'
import re, sys
shown = re.findall(r"^```cpp\n(.*?)^```", open(sys.argv[1]).read(), re.S | re.M)
assert shown == [open(sys.argv[2]).read()], "README.md's C++ differs from examples/typical_use.cc"
PY

echo "== install under ~/.local, and each front end from there"
block "DCMAKE_INSTALL_PREFIX=\$HOME/.local" > "$work/home-install.sh"
{ cat "$work/home-install.sh"
  # What a Debian login adds once ~/.local/bin exists.
  echo 'export PATH=$HOME/.local/bin:$PATH'
  echo 'command -v quarn_info'
  echo 'quarn_info --version'
  echo 'quarn_emu() { "'"$build"'/host/emu/quarn_emu" "$@"; }'
  echo 'quarn_emu -R 2M -- python3 examples/read.py'
  echo 'quarn_emu -R 2000000 -- python3 examples/soapy_read.py'
  echo 'quarn_emu -- SoapySDRUtil --find=driver=quarn'
  # The README's two ways to build a program on it.
  echo "$(grep -o 'g++ -std=c++17 app.cc \$(pkg-config [^)]*)' README.md) \\"
  echo '  -Wl,-rpath,$HOME/.local/lib -o app'
  echo 'cp examples/typical_use.cc app.cc'
  echo 'mkdir -p consumer && cp examples/typical_use.cc consumer/app.cc'
  echo 'printf "cmake_minimum_required(VERSION 3.25)\nproject(app CXX)\nfind_package(quarn REQUIRED)\nadd_executable(app app.cc)\ntarget_link_libraries(app PRIVATE quarn::quarn)\n" > consumer/CMakeLists.txt'
  echo 'cmake -S consumer -B consumer/build > /dev/null && cmake --build consumer/build > /dev/null'
  echo 'quarn_emu -R 2M -- consumer/build/app'
} | sed 's/^g++ -std=c++17 app.cc/cp examples\/typical_use.cc app.cc \&\& g++ -std=c++17 app.cc/' |
  expect "$HOME/.local/bin/quarn_info" "quarn_info (libquarn) 0." "the counting pattern intact" \
         "500000 samples at 500000 S/s" "label = emulated board QE0000" "read 1048576 bytes, 0 overruns"
python_site=$(/usr/bin/python3 -c 'import quarn, os; print(os.path.dirname(os.path.dirname(quarn.__file__)))' 2>&1 || true)
[[ "$python_site" == "$HOME/.local/lib/python3."*"/site-packages" ]] ||
  { echo "readme_test: python3 imports quarn from '$python_site'"; exit 1; }

echo "== uninstall"
manifest=$(grep -o 'xargs rm -f < [^ `]*' README.md | head -n 1)
bash -c "$manifest"
left=$(find "$HOME/.local" -type f | head -n 3)
[[ -z "$left" ]] || { echo "readme_test: the uninstall left $left"; exit 1; }

echo "== install under /usr/local, into a staging root"
block "sudo cmake --install build-local" |
  sed -e 's/^sudo cmake --install build-local$/DESTDIR=$STAGE cmake --install build-local/' \
      -e '/^sudo /d' | STAGE=$work/stage expect
for f in usr/local/lib/libquarn.so.0 usr/local/bin/quarn_capture usr/local/include/quarn/fusb.h \
         usr/local/lib/SoapySDR/modules0.8/libquarnSupport.so usr/local/lib/pkgconfig/quarn.pc; do
  [[ -e "$work/stage/$f" ]] || { echo "readme_test: no /$f"; exit 1; }
done
site=$(cd "$work/stage" && ls -d usr/local/lib/python3.*/dist-packages/quarn)
/usr/bin/python3 -c 'import sys; sys.exit("/'"${site%/quarn}"'" not in sys.path)' ||
  { echo "readme_test: python3 does not look in /${site%/quarn}"; exit 1; }
info=$(SoapySDRUtil --info 2>&1)
grep -q "Search path:  /usr/local/lib/SoapySDR/modules0.8" <<< "$info" ||
  { echo "readme_test: SoapySDR does not look in /usr/local/lib/SoapySDR/modules0.8"; exit 1; }
echo "== the README's steps work"
