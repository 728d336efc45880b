#!/usr/bin/env bash
# The lab's NAT kinds behave as named: for each kind, the source a host's port
# gets towards two destinations, and whether an unsolicited datagram from a
# third reaches it; then one NAT for both hosts with and without hairpinning.
#
#   netlab_kinds.sh LAB_UDP_BIN [KIND...]   (default: every kind, then hairpin)
set -euo pipefail

udp_bin=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(none cone restricted symmetric sequential forwarded double hairpin)

# kind: mapping (kept | changed | sequential), unsolicited datagrams (in | out)
declare -A want=(
  [none]="kept in" [cone]="kept in" [restricted]="kept out" [symmetric]="changed out"
  [sequential]="sequential out" [forwarded]="kept in" [double]="kept out"
)

kind_body() {
  local tmp pids=()
  tmp=$(mktemp -d)
  cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
  }
  trap cleanup RETURN
  local port
  for port in 9001 9002; do
    ip netns exec "$LAB_PUB" "$udp_bin" echo "$LAB_CLOUD_IP" $port 20 >"$tmp/echo$port" &
    pids+=($!)
  done
  local i
  for i in $(seq 1 50); do
    grep -q listening "$tmp/echo9001" 2>/dev/null && grep -q listening "$tmp/echo9002" 2>/dev/null &&
      break
    sleep 0.1
  done
  local mapped first second
  mapped=$(ip netns exec "$LAB_H1" "$udp_bin" map 40001 "$LAB_CLOUD_IP:9001" "$LAB_CLOUD_IP:9002")
  mapped=${mapped#mapped=}
  first=${mapped%,*} second=${mapped#*,}
  echo "$kind: $LAB_H1_IP:40001 seen as $first and $second"
  [[ $first == "$LAB_NAT1_IP:"* && $second == "$LAB_NAT1_IP:"* ]] ||
    { echo "$kind: not seen at the NAT's public address" >&2; return 1; }
  local p1=${first#*:} p2=${second#*:} how=${want_kind% *} inbound=${want_kind#* }
  case $how in
    kept) [ "$p1" = 40001 ] && [ "$p2" = 40001 ] || { echo "$kind: port not kept" >&2; return 1; } ;;
    changed) [ "$p1" != "$p2" ] || { echo "$kind: one port for both destinations" >&2; return 1; } ;;
    sequential)
      [ "$p1" -ge 20000 ] && [ "$p1" -le 20998 ] && [ "$p2" = $((p1 + 1)) ] ||
        { echo "$kind: ports $p1 and $p2 are not consecutive in 20000-20999" >&2; return 1; }
      ;;
  esac
  # The mapping is open towards 9001; the cloud's address at another port knocks.
  ip netns exec "$LAB_H1" "$udp_bin" listen 40001 "$LAB_CLOUD_IP:9001" 3 >"$tmp/listen" &
  local listener=$!
  pids+=($listener)
  for i in $(seq 1 30); do grep -q opened "$tmp/listen" 2>/dev/null && break; sleep 0.1; done
  sleep 0.2
  ip netns exec "$LAB_PUB" "$udp_bin" send 9005 "$LAB_NAT1_IP:$p1"
  wait $listener || true
  local got
  got=$(sed -n 's/^unsolicited=//p' "$tmp/listen")
  echo "$kind: a datagram from $LAB_CLOUD_IP:9005 to $LAB_NAT1_IP:$p1 -> ${got:-nothing}"
  if [ "$inbound" = in ]; then
    [ "$got" = "$LAB_CLOUD_IP:9005" ] || { echo "$kind: the unsolicited datagram was dropped" >&2; return 1; }
  else
    [ "$got" = none ] || { echo "$kind: an unsolicited datagram came in" >&2; return 1; }
  fi
}

# Host 1 sends from its port to the NAT's public address at host 2's port.
hairpin_body() {
  local tmp
  tmp=$(mktemp -d)
  ip netns exec "$LAB_H2" "$udp_bin" listen 40002 "$LAB_CLOUD_IP:9001" 3 >"$tmp/listen" &
  local listener=$!
  for i in $(seq 1 30); do grep -q opened "$tmp/listen" 2>/dev/null && break; sleep 0.1; done
  ip netns exec "$LAB_H1" "$udp_bin" send 40001 "$LAB_NAT1_IP:40002"
  wait $listener || true
  local got
  got=$(sed -n 's/^unsolicited=//p' "$tmp/listen")
  rm -rf "$tmp"
  echo "$kind: host 1 to $LAB_NAT1_IP:40002 -> host 2 got ${got:-nothing}"
  if [ "$kind" = hairpin ]; then
    [ "$got" = "$LAB_NAT1_IP:40001" ] || { echo "hairpin: host 2 did not get host 1 from the public address" >&2; return 1; }
  else
    [ "$got" = none ] || { echo "same-nat: a datagram turned back without hairpinning" >&2; return 1; }
  fi
}

export -f kind_body hairpin_body
export udp_bin
rc=0
for kind in "${kinds[@]}"; do
  export kind
  case $kind in
    hairpin | same-nat)
      opts=(--same-nat --port1 40001 --port2 40002)
      [ "$kind" = hairpin ] && opts+=(--hairpin)
      "$here/netlab.sh" run "${opts[@]}" -- bash -c hairpin_body || rc=1
      [ "$kind" = hairpin ] && { kind=same-nat; export kind;
        "$here/netlab.sh" run --same-nat --port1 40001 --port2 40002 -- bash -c hairpin_body || rc=1; }
      ;;
    *)
      [ -n "${want[$kind]:-}" ] || { echo "netlab_kinds: unknown kind $kind" >&2; exit 2; }
      export want_kind="${want[$kind]}"
      "$here/netlab.sh" run --nat1 "$kind" --port1 40001 -- bash -c kind_body || rc=1
      ;;
  esac
done
exit $rc
