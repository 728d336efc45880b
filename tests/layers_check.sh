#!/usr/bin/env bash
# Fails when a source in src/ or tools/ includes a layer it may not use. The
# layers, in the build's order (src/CMakeLists.txt), each listed with the
# layers below it that it may include:
#   platform <- log <- transport, store, protocol <- path <- peers <- tunnel
#   <- cloud <- api, with relay beside path (it needs path) under cloud, and
#   portmap (log and platform only) under cloud.
# Tests are exempt. Usage: tests/layers_check.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A may=(
  [platform]=""
  [log]="platform"
  [transport]="log platform"
  [store]="log platform"
  [protocol]="log platform"
  [path]="protocol log platform"
  [relay]="path protocol log platform"
  [peers]="path transport protocol log platform"
  [tunnel]="protocol log platform"
  [portmap]="log platform"
  [cloud]="portmap tunnel peers relay path protocol store transport log platform"
  [api]="cloud portmap tunnel peers relay path protocol store transport log platform"
  # The tools: the development cloud links the protocol alone (and the
  # header-only command line of tools/common), zudt the
  # transport; the rest use the port layer beside the shared library.
  [zelkora-cloud]="protocol log platform tools"
  [zudt]="transport log platform tools"
  [zelkora-host]="log platform tools"
  [zelkora-echo]="log platform tools"
  [zelkora-probe]="log platform tools"
  [common]="log platform"
)
layers=" platform log transport store protocol path relay peers tunnel portmap cloud api tools "

bad=0
checked=0
while IFS= read -r -d '' file; do
  top=${file#*/}
  owner=${top%%/*}
  if [ -z "${may[$owner]+set}" ]; then
    echo "layers_check: $file is in no known layer ($owner): add it to tests/layers_check.sh"
    bad=1
    continue
  fi
  while IFS=: read -r line target; do
    checked=$((checked + 1))
    [ "$target" = "$owner" ] && continue
    case "$layers" in *" $target "*) ;; *) continue ;; esac
    case " ${may[$owner]} " in
      *" $target "*) ;;
      *)
        echo "layers_check: $file:$line: $owner includes $target, which is not below it"
        bad=1
        ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$file" |
             sed -E 's|^([0-9]+):.*include[[:space:]]*"([a-z_]+)/.*|\1:\2|' || true)
done < <(find src tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0)

if [ "$checked" -eq 0 ]; then
  echo "layers_check: no includes found; wrong source directory?"
  exit 1
fi
[ "$bad" -eq 0 ] && echo "layers_check: $checked includes follow the layer order"
exit "$bad"
