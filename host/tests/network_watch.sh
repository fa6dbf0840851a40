#!/usr/bin/env bash
# Counts what the machine sends off loopback while the tests that start
# SoapySDR programs and servers run: SSDP (UDP 1900), UHD's discovery (UDP
# 49152) and, when the machine runs no avahi daemon of its own, mDNS (UDP
# 5353), out of any interface but lo, in an nftables table of its own.
# Those tests run in namespaces of their own (scripts/loopback-only), whose
# packets never reach the machine's: nothing of theirs may be counted.
#   network_watch.sh start DIR   adds the table (CTest's fixture set-up)
#   network_watch.sh check DIR   removes it; fails saying what went out
# DIR names the watch, so that two builds' suites may run at once.  Skips
# (77) when it cannot count: not root, or no nft.
set -euo pipefail
what=${1:-} dir=${2:-}
[[ -n "$what" && -n "$dir" ]] || { echo "usage: network_watch.sh start|check DIR" >&2; exit 2; }
table="quarn_watch_$(echo "$dir" | md5sum | cut -c1-12)"

case "$what" in
  start)
    if [[ $(id -u) -ne 0 ]] || ! command -v nft > /dev/null || ! nft list tables > /dev/null 2>&1; then
      echo "network_watch: cannot count (needs root and nftables): not watched"
      exit 77
    fi
    nft delete table inet "$table" 2> /dev/null || true
    ports=("1900 SSDP" "49152 UHD-discovery")
    avahi-daemon --check 2> /dev/null || ports+=("5353 mDNS")
    nft add table inet "$table"
    nft add chain inet "$table" out "{ type filter hook output priority 0; policy accept; }"
    for p in "${ports[@]}"; do
      nft add rule inet "$table" out oifname != lo udp dport "${p% *}" counter comment "\"${p#* }\""
    done
    mkdir -p "$dir"
    echo "$table" > "$dir/watching"
    echo "network_watch: counting what leaves loopback for: ${ports[*]}"
    ;;
  check)
    [[ -e "$dir/watching" ]] || { echo "network_watch: not watched"; exit 77; }
    listing=$(nft list table inet "$table")
    nft delete table inet "$table"
    rm -f "$dir/watching"
    # "... counter packets N bytes M comment "SSDP""
    sent=$(grep -o 'packets [0-9]* bytes [0-9]* comment "[^"]*"' <<< "$listing" | awk '$2 > 0')
    if [[ -n "$sent" ]]; then
      echo "network_watch: sent off loopback while the tests ran:" >&2
      sed 's/^packets \([0-9]*\) bytes \([0-9]*\) comment "\(.*\)"/  \3: \1 packets, \2 bytes/' <<< "$sent" >&2
      exit 1
    fi
    echo "network_watch: nothing left loopback"
    ;;
  *) echo "usage: network_watch.sh start|check DIR" >&2; exit 2 ;;
esac
