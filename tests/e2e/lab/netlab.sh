#!/usr/bin/env bash
# A network lab in namespaces: a "public" network 198.51.100.0/24 with the
# cloud at .10 and two NAT routers at .11 and .12, each hiding one private host
# (10.0.1.2 behind .11, 10.0.2.2 behind .12) with nftables masquerade. Nothing
# outside the lab's own namespaces is touched.
#
#   netlab.sh run [--random-ports] [--block-udp] -- COMMAND...   build, run, remove
#   netlab.sh up  [--random-ports] [--block-udp]                 build (stale lab removed first)
#   netlab.sh down                                                remove
#
# --random-ports  both NATs map every new destination to a random source port
# --block-udp     both NATs drop UDP to and from the other NAT's public address
#
# COMMAND runs in the root namespace with LAB_PUB, LAB_H1, LAB_H2 (namespace
# names), LAB_CLOUD_IP, LAB_NAT1_IP, LAB_NAT2_IP, LAB_H1_IP, LAB_H2_IP set;
# `ip netns exec "$LAB_H1" ...` runs a program on a host. ZC_LAB_PREFIX names
# the namespaces (default zclab<PID> for run, zclab for up and down).
set -euo pipefail

# Labs of other runs (other build trees, other ctest processes) may be up at the
# same time: each run names its namespaces after its own PID, so that removing a
# stale lab never pulls a live one's namespaces away from under its processes.
if [ -n "${ZC_LAB_PREFIX:-}" ]; then
  prefix=$ZC_LAB_PREFIX
elif [ "${1:-}" = run ]; then
  prefix=zclab$$
else
  prefix=zclab
fi
export LAB_PUB=$prefix-pub LAB_NAT1=$prefix-nat1 LAB_NAT2=$prefix-nat2
export LAB_H1=$prefix-h1 LAB_H2=$prefix-h2
export LAB_CLOUD_IP=198.51.100.10 LAB_NAT1_IP=198.51.100.11 LAB_NAT2_IP=198.51.100.12
export LAB_H1_IP=10.0.1.2 LAB_H2_IP=10.0.2.2
namespaces=("$LAB_PUB" "$LAB_NAT1" "$LAB_NAT2" "$LAB_H1" "$LAB_H2")

die() {
  echo "netlab: $*" >&2
  exit 2
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

down() {
  local ns
  for ns in "${namespaces[@]}"; do
    # Deleting a namespace takes its interfaces, routes and rulesets with it.
    if ip netns list 2>/dev/null | grep -qx "$ns\( (id: [0-9]*)\)\?"; then
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

# Labs of runs whose script is gone and whose namespaces hold no process: left
# behind by a run that was killed before its trap could remove them.
remove_stale() {
  local ns owner
  local -A dead=()
  for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(zclab[0-9][0-9]*\)-\(pub\|nat1\|nat2\|h1\|h2\)\( .*\)\?$/\1/p' |
    sort -u); do
    owner=${ns#zclab}
    [ "$ns" = "$prefix" ] && continue
    kill -0 "$owner" 2>/dev/null && continue
    dead[$ns]=1
  done
  local lab busy part
  for lab in "${!dead[@]}"; do
    busy=0
    for part in pub nat1 nat2 h1 h2; do
      [ -n "$(ip netns pids "$lab-$part" 2>/dev/null)" ] && busy=1
    done
    [ $busy = 0 ] || continue
    for part in pub nat1 nat2 h1 h2; do ip netns del "$lab-$part" 2>/dev/null || true; done
  done
}

check_tools() {
  command -v ip >/dev/null || die "ip (iproute2) is missing: run scripts/setup"
  command -v nft >/dev/null || die "nft (nftables) is missing: run scripts/setup"
  [ "$(id -u)" -eq 0 ] || die "network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN); run as root"
}

# One NAT router: wan on the public bridge, lan towards its host.
nat() {
  local ns=$1 host=$2 n=$3 wan_ip=$4 other_ip=$5
  in_ns "$ns" ip link set lo up
  ip link add wan netns "$ns" type veth peer name "p$n" netns "$LAB_PUB"
  in_ns "$LAB_PUB" ip link set "p$n" master br0 up
  in_ns "$ns" ip addr add "$wan_ip/24" dev wan
  in_ns "$ns" ip link set wan up
  ip link add lan netns "$ns" type veth peer name eth0 netns "$host"
  in_ns "$ns" ip addr add "10.0.$n.1/24" dev lan
  in_ns "$ns" ip link set lan up
  in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$host" ip link set lo up
  in_ns "$host" ip addr add "10.0.$n.2/24" dev eth0
  in_ns "$host" ip link set eth0 up
  in_ns "$host" ip route add default via "10.0.$n.1"

  local how=masquerade
  [ "$random_ports" = 1 ] && how="masquerade random"
  local block=""
  if [ "$block_udp" = 1 ]; then
    block="ip daddr $other_ip meta l4proto udp drop
    ip saddr $other_ip meta l4proto udp drop"
  fi
  in_ns "$ns" nft -f - <<NFT
table ip lab {
  # Unsolicited packets from outside are dropped before their conntrack entry
  # is confirmed, as a home router does: otherwise a peer's early packet would
  # hold the reply tuple and push the host's own mapping off its port.
  chain prerouting {
    type filter hook prerouting priority -150; policy accept;
    iifname "wan" ct state new drop
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $how
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    $block
  }
}
NFT
}

up() {
  check_tools
  remove_stale
  down
  local ns
  for ns in "${namespaces[@]}"; do
    local err
    err=$(ip netns add "$ns" 2>&1) ||
      die "cannot create network namespace $ns (needs root with CAP_SYS_ADMIN, and a kernel with network namespaces): $err"
  done
  in_ns "$LAB_PUB" ip link set lo up
  in_ns "$LAB_PUB" ip link add br0 type bridge
  in_ns "$LAB_PUB" ip addr add "$LAB_CLOUD_IP/24" dev br0
  in_ns "$LAB_PUB" ip link set br0 up
  nat "$LAB_NAT1" "$LAB_H1" 1 "$LAB_NAT1_IP" "$LAB_NAT2_IP"
  nat "$LAB_NAT2" "$LAB_H2" 2 "$LAB_NAT2_IP" "$LAB_NAT1_IP"
  # Bounded wait until every link of the lab is up.
  local pair ok
  for pair in "$LAB_NAT1:wan" "$LAB_NAT1:lan" "$LAB_NAT2:wan" "$LAB_NAT2:lan" \
    "$LAB_H1:eth0" "$LAB_H2:eth0"; do
    ok=0
    for _ in $(seq 1 50); do
      if in_ns "${pair%%:*}" ip -o link show dev "${pair#*:}" | grep -q "state UP"; then
        ok=1
        break
      fi
      sleep 0.1
    done
    [ $ok = 1 ] || die "link ${pair#*:} in ${pair%%:*} did not come up"
  done
}

random_ports=0
block_udp=0
parse_options() {
  while [ $# -gt 0 ]; do
    case $1 in
      --random-ports) random_ports=1 ;;
      --block-udp) block_udp=1 ;;
      --) shift; rest=("$@"); return ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  rest=()
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  up)
    parse_options "$@"
    up
    ;;
  down)
    check_tools
    down
    ;;
  run)
    parse_options "$@"
    [ ${#rest[@]} -gt 0 ] || die "run needs -- COMMAND"
    trap down EXIT
    trap 'exit 130' INT TERM
    up
    "${rest[@]}"
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac
