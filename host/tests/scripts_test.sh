#!/usr/bin/env bash
# scripts/build --quiet and scripts/demo on a machine that lacks a package,
# run by a user who cannot install it: they say the command to run and
# stop, before cmake (a failure inside a function called from an || list
# used to be ignored).  The machine is faked: dpkg-query says nothing is
# installed, id says a normal user, and cmake notes that it ran.
#   scripts_test.sh SOURCE_DIR
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/src/scripts"
cp "$root"/scripts/{build,deps,demo} "$work/src/scripts/"
printf '#!/bin/sh\necho not-installed\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\necho 1000\n' > "$work/bin/id"
printf '#!/bin/sh\ntouch "%s/cmake-ran"\n' "$work" > "$work/bin/cmake"
chmod +x "$work"/bin/*

for script in build demo; do
  args=()
  [[ $script == build ]] && args=(--quiet)
  set +e
  out=$(PATH="$work/bin:$PATH" "$work/src/scripts/$script" "${args[@]}" 2>&1)
  status=$?
  set -e
  echo "scripts/$script: status $status"
  echo "$out" | sed 's/^/  /'
  [[ $status -ne 0 ]] || { echo "scripts/$script went on"; exit 1; }
  [[ ! -e "$work/cmake-ran" ]] || { echo "scripts/$script ran cmake after deps failed"; exit 1; }
  grep -q "^installing the Debian packages it needs" <<<"$out"
  grep -q "scripts/deps: run as root:  apt-get update && apt-get install -y" <<<"$out"
  ! grep -q "^== " <<<"$out" || { echo "scripts/$script started its steps"; exit 1; }
done
echo "scripts test: passed"
