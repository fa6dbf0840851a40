#!/usr/bin/env bash
# The watch counts what leaves loopback and nothing else: run where a veth
# pair of a private network namespace stands for the machine's network, so
# that the probes go nowhere.
#   network_watch_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
if [[ "${QUARN_WATCH_TEST:-}" != inside ]]; then
  QUARN_WATCH_TEST=inside exec "$src/scripts/loopback-only" "$0" "$@"
fi
watch="$src/host/tests/network_watch.sh"
ip link add quarn0 type veth peer name quarn1
ip link set quarn0 up
ip link set quarn1 up
ip addr add 192.0.2.1/24 dev quarn0
ip route add default dev quarn0
probe() { python3 -c "import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'M-SEARCH', (sys.argv[1], int(sys.argv[2])))" "$@"; }

fail() { echo "network_watch_test: $*" >&2; exit 1; }
rc() { "$@" > "$work/out" 2>&1 && echo 0 || echo $?; }

mkdir -p "$work"
bash "$watch" start "$work/a" > /dev/null
probe 127.0.0.1 1900         # loopback: not counted
probe 192.0.2.7 8080         # a port it does not watch
[[ $(rc bash "$watch" check "$work/a") == 0 ]] || fail "counted what it does not watch: $(cat "$work/out")"

bash "$watch" start "$work/a" > /dev/null
probe 239.255.255.250 1900   # SSDP out of the dummy interface
[[ $(rc bash "$watch" check "$work/a") == 1 ]] || fail "missed an SSDP packet: $(cat "$work/out")"
grep -q "SSDP: 1 packets" "$work/out" || fail "did not say what went out: $(cat "$work/out")"
nft list tables | grep -q quarn_watch && fail "left its table behind"
echo "network_watch_test: ok"
