#!/usr/bin/env bash
# usage: check_exports.sh LIBRARY HEADER MAP
# The library's defined dynamic symbols are exactly the names listed in MAP,
# and every one of them is declared as ZC_API in HEADER.
set -euo pipefail
lib=$1 header=$2 map=$3
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
listed=$(sed -e 's:/\*.*\*/::' "$map" | grep -oE '^\s*[a-z_0-9]+;' | tr -d ' ;\t' | grep -vx local | sort -u)
declared=$(grep -oE '^ZC_API [^(]*\b([a-z_0-9]+)\(' "$header" | sed -E 's/.*\b([a-z_0-9]+)\($/\1/' | sort -u)
status=0
if [ "$exported" != "$listed" ]; then
  echo "exported symbols differ from the version script:"; diff <(echo "$listed") <(echo "$exported") || true
  status=1
fi
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
if [ -n "$extra" ]; then echo "exported but not declared in the header: $extra"; status=1; fi
n=$(echo "$declared" | wc -l)
if [ "$n" -ne 32 ]; then echo "the header declares $n exports, not 32"; status=1; fi
[ $status -eq 0 ] && echo "exports ok: $(echo "$exported" | wc -l) of $n"
exit $status
