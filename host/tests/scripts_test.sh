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
# scripts/deps as root while another package manager holds the lock: it
# waits, saying so, and goes on once the lock is free; it gives up with
# apt's reason after QUARN_DEPS_LOCK_WAIT seconds; any other failure ends
# it at once.  apt-get is faked: it fails for want of the lock as many
# times as the file "locked" says ("always": every time), and logs each
# call.
printf '#!/bin/sh\necho 0\n' > "$work/bin/id"
cat > "$work/bin/apt-get" <<'FAKE'
#!/bin/bash
work=$(dirname "$(dirname "$0")")
echo "$*" >> "$work/apt-calls"
n=$(cat "$work/locked")
if [[ $n == always || $n -gt 0 ]]; then
  [[ $n == always ]] || echo $((n - 1)) > "$work/locked"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  exit 100
fi
if [[ -e "$work/broken" ]]; then
  echo "E: Unable to locate package g++" >&2
  exit 100
fi
FAKE
chmod +x "$work/bin/apt-get"
deps() {
  : > "$work/apt-calls"
  set +e
  out=$(PATH="$work/bin:$PATH" env "$@" "$work/src/scripts/deps" 2>&1)
  status=$?
  set -e
  echo "scripts/deps $*: status $status"
  echo "$out" | sed 's/^/  /'
}
fail() {
  echo "$1; apt-get calls:"
  cat "$work/apt-calls"
  exit 1
}

echo 2 > "$work/locked"
deps
[[ $status -eq 0 ]] || fail "scripts/deps did not go on once the lock was free"
[[ $(grep -c "waiting for another package manager to finish" <<<"$out") -eq 1 ]] ||
  fail "scripts/deps did not say once that it waits"
grep -q "It is held by process 4242 (unattended-upgr)" <<<"$out" || fail "no reason given"
[[ $(grep -c '^update' "$work/apt-calls") -eq 3 && $(grep -c '^install' "$work/apt-calls") -eq 1 ]] ||
  fail "apt-get was not run again"

echo always > "$work/locked"
deps QUARN_DEPS_LOCK_WAIT=3
[[ $status -ne 0 ]] || fail "scripts/deps went on without the lock"
grep -q "another package manager still holds the lock after 3 s:" <<<"$out" || fail "no time-out line"
grep -q "^E: Could not get lock /var/lib/dpkg/lock-frontend" <<<"$out" || fail "apt's reason is lost"
! grep -q '^install' "$work/apt-calls" || fail "scripts/deps installed without the lock"

echo 0 > "$work/locked"
touch "$work/broken"
deps
[[ $status -ne 0 ]] || fail "a failed install counted as done"
grep -q "^E: Unable to locate package g++" <<<"$out" || fail "apt's reason is lost"
! grep -q "waiting" <<<"$out" || fail "scripts/deps waited on a failure that is not the lock"

echo "scripts test: passed"
