#!/usr/bin/env bash
# The Debian packages, as a distribution would ship them: built by
# scripts/package (the test suite runs in the build), clean under lintian,
# split as libquarn0 / libquarn-dev / quarn-tools / python3-quarn, and
# usable: consumers build and run against libquarn-dev and libquarn0
# extracted into a root, and the Python module imports from there.
# Run by .ci/run; it takes a few minutes.
#   host/tests/package_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# scripts/package installs what it needs (dpkg-dev among it) first.
"$root/scripts/package"
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { ls "$root"/dist/"$1"_*.deb; }

echo "== lintian"
lintian --fail-on error,warning --info "$(deb libquarn0)" "$(deb libquarn-dev)" \
  "$(deb quarn-tools)" "$(deb python3-quarn)" "$(deb soapysdr0.8-module-quarn)" \
  "$(deb soapysdr-module-quarn)"

# Every file of each package matches one of its patterns, and each pattern
# is matched: nothing missing, nothing in the wrong package.
check_split() {
  local package=$1; shift
  local files
  files=$(dpkg-deb -c "$(deb "$package")" | awk '$1 !~ /^d/ {print substr($6, 2)}' |
          grep -v "^/usr/share/doc/$package/")
  local ok=1 f p hit
  for f in $files; do
    hit=0
    for p in "$@"; do [[ "$f" == $p ]] && hit=1; done
    [[ $hit -eq 1 ]] || { echo "$package: $f does not belong in it"; ok=0; }
  done
  for p in "$@"; do
    hit=0
    for f in $files; do [[ "$f" == $p ]] && hit=1; done
    [[ $hit -eq 1 ]] || { echo "$package: it lacks $p"; ok=0; }
  done
  [[ $ok -eq 1 ]] || return 1
  echo "$package: $(wc -w <<<"$files") files, as split"
}
echo "== the split"
check_split libquarn0 "/usr/lib/$arch/libquarn.so.0" "/usr/lib/$arch/libquarn.so.0.*" \
  "/usr/lib/udev/rules.d/60-quarn.rules"
check_split libquarn-dev "/usr/include/quarn/*.h" "/usr/lib/$arch/libquarn.so" \
  "/usr/lib/$arch/libtime_stuff.a" "/usr/lib/$arch/pkgconfig/quarn.pc" \
  "/usr/lib/$arch/pkgconfig/time_stuff.pc" \
  "/usr/lib/$arch/cmake/quarn/*.cmake"
check_split quarn-tools /usr/bin/quarn_info /usr/bin/quarn_capture /usr/bin/quarn_transmit \
  /usr/bin/tallyscan "/usr/share/man/man1/*.1.gz"
check_split python3-quarn "/usr/lib/python3/dist-packages/quarn/_quarn.*.so" \
  "/usr/lib/python3/dist-packages/quarn/__init__.py" \
  "/usr/lib/python3/dist-packages/quarn/__init__.pyi" "/usr/lib/python3/dist-packages/quarn/py.typed"
check_split soapysdr0.8-module-quarn "/usr/lib/$arch/SoapySDR/modules0.8/libquarnSupport.so"
[[ $(dpkg-deb -f "$(deb soapysdr-module-quarn)" Depends) == *"soapysdr0.8-module-quarn (= $(dpkg-deb -f "$(deb soapysdr0.8-module-quarn)" Version))"* ]] ||
  { echo "soapysdr-module-quarn: it does not depend on the module at its version"; exit 1; }
[[ $(dpkg-deb -f "$(deb soapysdr0.8-module-quarn)" Depends) == *"libquarn0"* ]] ||
  { echo "soapysdr0.8-module-quarn: it does not depend on libquarn0"; exit 1; }
[[ $(dpkg-deb -c "$(deb libquarn-dev)") == *" ./usr/include/quarn/time_stuff.h"* ]]
# The README goes with the library and the tools: the hints point to it.
for p in libquarn0 quarn-tools; do
  [[ $(dpkg-deb -c "$(deb $p)") == *" ./usr/share/doc/$p/README.md.gz"* ]] ||
    { echo "$p: no README in /usr/share/doc/$p"; exit 1; }
done
[[ $(dpkg-deb -I "$(deb libquarn0)" postinst) == *"udevadm trigger"* ]] ||
  { echo "libquarn0: its postinst does not replay the board's udev event"; exit 1; }
# Packages for /usr carry no RUNPATH.
for p in libquarn0 quarn-tools python3-quarn soapysdr0.8-module-quarn; do
  dpkg-deb -x "$(deb $p)" "$work/$p"
  while IFS= read -r f; do
    if readelf -d "$f" | grep -q -E 'RPATH|RUNPATH'; then
      echo "$p: $f has a RUNPATH"
      exit 1
    fi
  done < <(find "$work/$p" -type f \( -name 'libquarn.so*' -o -path '*/usr/bin/*' -o -name '*.so' \))
done

echo "== consumers against libquarn-dev and libquarn0 extracted into a root"
for p in libquarn0 libquarn-dev; do
  dpkg-deb -x "$(deb $p)" "$work/root"
done
bash "$root/host/tests/consume.sh" "$work/root/usr" "$root" "$work/consume" c++ ""

echo "== the Python module from python3-quarn and libquarn0"
dpkg-deb -x "$(deb python3-quarn)" "$work/root"
out=$(PYTHONPATH="$work/root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$work/root/usr/lib/$arch" \
      /usr/bin/python3 -c 'import quarn; print(quarn.dbid_name(0x43), quarn.adf4350_plan(1600000000, 64000000).read_back, quarn.__file__)')
echo "$out"
[[ "$out" == "Dorr Rx MIMO 1600000000 $work/root/usr/lib/python3/dist-packages/quarn/__init__.py" ]]
echo "== SoapySDR finds the module from soapysdr0.8-module-quarn and libquarn0"
dpkg-deb -x "$(deb soapysdr0.8-module-quarn)" "$work/root"
# SOAPY_SDR_ROOT: SoapySDR looks in the root's own module folder, where
# the package puts the module.
soapy() {
  env -u SOAPY_SDR_PLUGIN_PATH SOAPY_SDR_ROOT="$work/root/usr" LD_LIBRARY_PATH="$work/root/usr/lib/$arch" "$@"
}
out=$(soapy SoapySDRUtil --check=quarn 2>&1)
echo "$out" | grep "Checking driver"
[[ "$out" == *"Checking driver 'quarn'... PRESENT"* ]]
out=$(soapy SoapySDRUtil --info 2>&1)
[[ "$out" == *"Module found: $work/root/usr/lib/$arch/SoapySDR/modules0.8/libquarnSupport.so"* ]] ||
  { echo "the module was not loaded from the root: $out"; exit 1; }
emu="$("$root/scripts/build" --quiet)/host/emu/quarn_emu"
out=$(soapy "$emu" -b 2 -- SoapySDRUtil --find=driver=quarn 2>&1)
echo "$out" | grep -E "serial|label"
[[ $(grep -c "serial = QE000[01]" <<<"$out") -eq 2 ]] || { echo "$out"; exit 1; }
echo "package test: passed"
