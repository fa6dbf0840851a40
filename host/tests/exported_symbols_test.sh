#!/usr/bin/env bash
# The library exports exactly the symbols of debian/libquarn0.symbols: an
# export added or lost is a change of the ABI, to be made on purpose.
#   exported_symbols_test.sh LIBRARY SYMBOLS_FILE
set -euo pipefail
lib=$1 list=$2

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
listed=$(sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' "$list" | LC_ALL=C sort)
if [[ "$exported" != "$listed" ]]; then
  echo "exported symbols differ from $list (< listed only, > exported only):"
  diff <(echo "$listed") <(echo "$exported") | grep '^[<>]' | while read -r side sym; do
    echo "$side $sym  ($(echo "$sym" | c++filt))"
  done
  echo "If the change is meant, add or remove the symbol in $list."
  exit 1
fi
echo "$(echo "$exported" | wc -l) symbols, as listed"
