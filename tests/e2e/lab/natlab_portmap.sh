#!/usr/bin/env bash
# The library's gateway clients against a real miniupnpd on the lab's first
# router, one row per protocol: each maps the host's port at the router's
# external address (the router's lease file and its translation rule show it)
# and deletes it again (both gone).
#
#   natlab_portmap.sh LAB_PORTMAP
set -euo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)

body() {
  local tmp
  tmp=$(mktemp -d)
  . "$here/miniupnpd.sh"  # before the RETURN trap, which a finished `.` fires
  trap 'miniupnpd_stop; rm -rf "$tmp"' RETURN
  miniupnpd_start "$LAB_NAT1" 10.0.1.0/24 "$tmp/upnpd" || return 1
  local client port=40001 rules
  for client in natpmp upnp; do
    ip netns exec "$LAB_H1" "$tool" "$client" "$port" 1500 >"$tmp/$client.out" 2>&1 &
    local pid=$! i
    for i in $(seq 1 50); do
      grep -q '^mapped\|^failed' "$tmp/$client.out" && break
      sleep 0.1
    done
    grep -q "^mapped ip=$LAB_NAT1_IP port=$port " "$tmp/$client.out" ||
      { echo "$client: not mapped at $LAB_NAT1_IP:$port: $(cat "$tmp/$client.out")" >&2; return 1; }
    miniupnpd_leases | grep -q "^UDP:$port:$LAB_H1_IP:$port:" ||
      { echo "$client: the router holds no lease for it: $(miniupnpd_leases)" >&2; return 1; }
    rules=$(ip netns exec "$LAB_NAT1" nft list chain inet miniupnpd prerouting_miniupnpd)
    grep -q "dport $port dnat ip to $LAB_H1_IP:$port" <<<"$rules" ||
      { echo "$client: the router does not forward the port: $rules" >&2; return 1; }
    wait "$pid" || { echo "$client: $(cat "$tmp/$client.out")" >&2; return 1; }
    grep -q '^deleted ok=1' "$tmp/$client.out" || { echo "$client: not deleted" >&2; return 1; }
    [ -z "$(miniupnpd_leases)" ] || { echo "$client: lease left: $(miniupnpd_leases)" >&2; return 1; }
    rules=$(ip netns exec "$LAB_NAT1" nft list chain inet miniupnpd prerouting_miniupnpd)
    ! grep -q dnat <<<"$rules" || { echo "$client: rule left: $rules" >&2; return 1; }
    echo "$client: mapped $LAB_NAT1_IP:$port and deleted"
  done
}

export -f body
export tool here
exec "$here/netlab.sh" run --nat1 symmetric --public-net 20.51.100 -- bash -c body
