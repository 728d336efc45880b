#!/usr/bin/env bash
# A network lab in namespaces: a "public" network 198.51.100.0/24 with the
# cloud at .10 and two sides at .11 and .12, each hiding one host (10.0.1.2 and
# 10.0.2.2) behind a NAT of its own kind. Nothing outside the lab's own
# namespaces is touched.
#
#   netlab.sh run [OPTIONS] -- COMMAND...   build, run, remove
#   netlab.sh up  [OPTIONS]                 build (stale lab removed first)
#   netlab.sh down                          remove
#
# --nat1 KIND, --nat2 KIND   the NAT in front of host 1 / host 2 (default restricted):
#   none        no NAT: the host itself holds the public address
#   cone        full cone: masquerade that keeps the port, and any source reaches a
#               kept port (inbound UDP to any port goes to the host at that port)
#   restricted  plain masquerade: the port is kept for every destination, unsolicited
#               packets are dropped (address-and-port-restricted)
#   symmetric   masquerade random: a new random port for every destination
#   sequential  UDP mapped to the next port of 20000-20999 for every new destination
#   forwarded   plain masquerade plus the host's port (--port1/--port2) forwarded to it
#   double      a carrier-grade NAT (100.64.N.0/24) in front of a home NAT, both plain
# --random-ports    both NATs symmetric (the same as --nat1 symmetric --nat2 symmetric)
# --block-udp       the public network drops UDP between .11 and .12
# --same-nat        both hosts behind the first NAT (restricted; host 2 at 10.0.1.3)
# --hairpin         with --same-nat: a host reaching the NAT's public address at the
#                   other's port lands on the other host (LAN-side dnat plus masquerade)
# --port1 P, --port2 P  the hosts' UDP ports, for forwarded and hairpin rules (40001)
# --public-net A.B.C    the public network's first three bytes (198.51.100); a
#                   router daemon that refuses reserved external addresses needs
#                   one outside the reserved ranges (the lab's traffic never leaves it)
#
# COMMAND runs in the root namespace with LAB_PUB, LAB_H1, LAB_H2 (namespace
# names), LAB_CLOUD_IP, LAB_NAT1_IP, LAB_NAT2_IP (each host's public address),
# LAB_H1_IP, LAB_H2_IP set; `ip netns exec "$LAB_H1" ...` runs a program on a
# host. ZC_LAB_PREFIX names the namespaces (default zclab<PID> for run, zclab
# for up and down).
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
parts=(pub nat1 nat2 cgn1 cgn2 h1 h2)
export LAB_PUB=$prefix-pub LAB_NAT1=$prefix-nat1 LAB_NAT2=$prefix-nat2
export LAB_CGN1=$prefix-cgn1 LAB_CGN2=$prefix-cgn2
export LAB_H1=$prefix-h1 LAB_H2=$prefix-h2
export LAB_H1_IP=10.0.1.2 LAB_H2_IP=10.0.2.2
namespaces=()
for p in "${parts[@]}"; do namespaces+=("$prefix-$p"); done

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
  for ns in $(ip netns list 2>/dev/null |
    sed -n 's/^\(zclab[0-9][0-9]*\)-\(pub\|nat1\|nat2\|cgn1\|cgn2\|h1\|h2\)\( .*\)\?$/\1/p' |
    sort -u); do
    owner=${ns#zclab}
    [ "$ns" = "$prefix" ] && continue
    kill -0 "$owner" 2>/dev/null && continue
    dead[$ns]=1
  done
  local lab busy part
  for lab in "${!dead[@]}"; do
    busy=0
    for part in "${parts[@]}"; do
      [ -n "$(ip netns pids "$lab-$part" 2>/dev/null)" ] && busy=1
    done
    [ $busy = 0 ] || continue
    for part in "${parts[@]}"; do ip netns del "$lab-$part" 2>/dev/null || true; done
  done
}

check_tools() {
  command -v ip >/dev/null || die "ip (iproute2) is missing: run scripts/setup"
  command -v nft >/dev/null || die "nft (nftables) is missing: run scripts/setup"
  [ "$(id -u)" -eq 0 ] || die "network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN); run as root"
}

# A host namespace on link DEV (already moved there) with ADDR/24 and a default route.
host_if() {
  local host=$1 addr=$2 gw=$3
  in_ns "$host" ip link set lo up
  in_ns "$host" ip addr add "$addr/24" dev eth0
  in_ns "$host" ip link set eth0 up
  [ -n "$gw" ] && in_ns "$host" ip route add default via "$gw"
  return 0
}

# The ruleset of one router. KIND as for --nat1; LANNET the private side's net;
# HOST the private host (inbound rules); PORT its UDP port.
nat_rules() {
  local ns=$1 kind=$2 wan_ip=$3 host=$4 port=$5 extra_pre=${6:-} extra_post=${7:-}
  local out="oifname \"wan\" masquerade" admit="" inbound=""
  case $kind in
    restricted | double) ;;
    symmetric) out="oifname \"wan\" masquerade random" ;;
    # numgen counts every new UDP flow: the next destination gets the next port.
    # Through a map, as a port must be in network byte order and numgen's is not.
    sequential)
      local ports="" k
      for ((k = 0; k < 1000; ++k)); do ports+="$k : $((20000 + k)), "; done
      out="oifname \"wan\" meta l4proto udp snat to $wan_ip : numgen inc mod 1000 map { ${ports%, } }
    oifname \"wan\" masquerade"
      ;;
    cone)
      admit="iifname \"wan\" meta l4proto udp accept"
      inbound="iifname \"wan\" udp dport 1024-65535 dnat to $host"
      ;;
    forwarded)
      admit="iifname \"wan\" udp dport $port accept"
      inbound="iifname \"wan\" udp dport $port dnat to $host:$port"
      ;;
    *) die "unknown NAT kind $kind" ;;
  esac
  in_ns "$ns" nft -f - <<NFT
table ip lab {
  # Unsolicited packets from outside are dropped before their conntrack entry
  # is confirmed, as a home router does: otherwise a peer's early packet would
  # hold the reply tuple and push the host's own mapping off its port.
  chain filter_pre {
    type filter hook prerouting priority -150; policy accept;
    $admit
    iifname "wan" ct state new drop
  }
  chain nat_pre {
    type nat hook prerouting priority dstnat; policy accept;
    $inbound
    $extra_pre
  }
  chain nat_post {
    type nat hook postrouting priority srcnat; policy accept;
    $extra_post
    $out
  }
}
NFT
}

# A router namespace: wan (WAN_IP/WAN_LEN, default route via WAN_GW when given)
# and lan (LAN_IP/24).
router() {
  local ns=$1 wan_ip=$2 wan_gw=$3 lan_ip=$4
  in_ns "$ns" ip link set lo up
  in_ns "$ns" ip addr add "$wan_ip/24" dev wan
  in_ns "$ns" ip link set wan up
  [ -n "$wan_gw" ] && in_ns "$ns" ip route add default via "$wan_gw"
  in_ns "$ns" ip addr add "$lan_ip/24" dev lan
  in_ns "$ns" ip link set lan up
  in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
}

# One side N (1 or 2) of kind KIND: its host and whatever stands between it and
# the public network.
side() {
  local n=$1 kind=$2 port=$3
  local nat=$prefix-nat$n cgn=$prefix-cgn$n host=$prefix-h$n pub_ip=$pubnet.1$n
  case $kind in
    none)
      ip link add eth0 netns "$host" type veth peer name "p$n" netns "$LAB_PUB"
      in_ns "$LAB_PUB" ip link set "p$n" master br0 up
      host_if "$host" "$pub_ip" ""
      eval "LAB_H${n}_IP=$pub_ip"
      links+=("$host:eth0")
      ;;
    double)
      # Carrier-grade NAT on the public network, the home router behind it.
      ip link add wan netns "$cgn" type veth peer name "p$n" netns "$LAB_PUB"
      in_ns "$LAB_PUB" ip link set "p$n" master br0 up
      ip link add lan netns "$cgn" type veth peer name wan netns "$nat"
      router "$cgn" "$pub_ip" "" "100.64.$n.1"
      ip link add lan netns "$nat" type veth peer name eth0 netns "$host"
      router "$nat" "100.64.$n.2" "100.64.$n.1" "10.0.$n.1"
      host_if "$host" "10.0.$n.2" "10.0.$n.1"
      nat_rules "$cgn" restricted "$pub_ip" "" "$port"
      nat_rules "$nat" restricted "100.64.$n.2" "" "$port"
      links+=("$cgn:wan" "$cgn:lan" "$nat:wan" "$nat:lan" "$host:eth0")
      ;;
    *)
      ip link add wan netns "$nat" type veth peer name "p$n" netns "$LAB_PUB"
      in_ns "$LAB_PUB" ip link set "p$n" master br0 up
      ip link add lan netns "$nat" type veth peer name eth0 netns "$host"
      router "$nat" "$pub_ip" "" "10.0.$n.1"
      host_if "$host" "10.0.$n.2" "10.0.$n.1"
      nat_rules "$nat" "$kind" "$pub_ip" "10.0.$n.2" "$port"
      links+=("$nat:wan" "$nat:lan" "$host:eth0")
      ;;
  esac
}

# Both hosts on one LAN behind the first NAT (plain masquerade).
same_nat() {
  local nat=$LAB_NAT1 pub_ip=$LAB_NAT1_IP
  ip link add wan netns "$nat" type veth peer name p1 netns "$LAB_PUB"
  in_ns "$LAB_PUB" ip link set p1 master br0 up
  in_ns "$nat" ip link add lan type bridge
  ip link add l1 netns "$nat" type veth peer name eth0 netns "$LAB_H1"
  ip link add l2 netns "$nat" type veth peer name eth0 netns "$LAB_H2"
  in_ns "$nat" ip link set l1 master lan up
  in_ns "$nat" ip link set l2 master lan up
  router "$nat" "$pub_ip" "" 10.0.1.1
  host_if "$LAB_H1" 10.0.1.2 10.0.1.1
  host_if "$LAB_H2" 10.0.1.3 10.0.1.1
  LAB_H2_IP=10.0.1.3 LAB_NAT2_IP=$pub_ip
  local pre="" post=""
  if [ "$hairpin" = 1 ]; then
    # A LAN packet to the public address at a host's port goes to that host,
    # its source rewritten to the public address so the answer returns the same way.
    pre="iifname \"lan\" ip daddr $pub_ip udp dport $port1 dnat to 10.0.1.2:$port1
    iifname \"lan\" ip daddr $pub_ip udp dport $port2 dnat to 10.0.1.3:$port2"
    post="ip saddr 10.0.1.0/24 ip daddr 10.0.1.0/24 ct status dnat snat to $pub_ip"
  fi
  nat_rules "$nat" restricted "$pub_ip" "" "$port1" "$pre" "$post"
  links+=("$nat:wan" "$nat:lan" "$LAB_H1:eth0" "$LAB_H2:eth0")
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
  if [ "$block_udp" = 1 ]; then
    in_ns "$LAB_PUB" nft -f - <<NFT
table bridge lab {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr $LAB_NAT1_IP ip daddr $LAB_NAT2_IP meta l4proto udp drop
    ip saddr $LAB_NAT2_IP ip daddr $LAB_NAT1_IP meta l4proto udp drop
  }
}
NFT
  fi
  links=()
  if [ "$same" = 1 ]; then
    same_nat
  else
    side 1 "$nat1" "$port1"
    side 2 "$nat2" "$port2"
  fi
  # Bounded wait until every link of the lab is up.
  local pair ok
  for pair in "${links[@]}"; do
    ok=0
    for _ in $(seq 1 50); do
      if in_ns "${pair%%:*}" ip -o link show dev "${pair#*:}" 2>/dev/null | grep -q "state UP"; then
        ok=1
        break
      fi
      sleep 0.1
    done
    [ $ok = 1 ] || die "link ${pair#*:} in ${pair%%:*} did not come up"
  done
  export LAB_H1_IP LAB_H2_IP LAB_NAT2_IP
}

nat1=restricted
nat2=restricted
block_udp=0
same=0
hairpin=0
port1=40001
port2=40001
pubnet=198.51.100
kinds="none cone restricted symmetric sequential forwarded double"
parse_options() {
  while [ $# -gt 0 ]; do
    case $1 in
      --nat1 | --nat2)
        [[ " $kinds " == *" ${2:-?} "* ]] || die "$1 takes one of: $kinds"
        if [ "$1" = --nat1 ]; then nat1=$2; else nat2=$2; fi
        shift
        ;;
      --port1 | --port2)
        [[ ${2:-} =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 65535 ] || die "$1 takes a port"
        if [ "$1" = --port1 ]; then port1=$2; else port2=$2; fi
        shift
        ;;
      --public-net)
        [[ ${2:-} =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || die "$1 takes A.B.C"
        pubnet=$2
        shift
        ;;
      --random-ports) nat1=symmetric nat2=symmetric ;;
      --block-udp) block_udp=1 ;;
      --same-nat) same=1 ;;
      --hairpin) hairpin=1 ;;
      --) shift; rest=("$@"); return ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  rest=()
}

# The public addresses, once the options chose the network.
public_addresses() {
  export LAB_CLOUD_IP=$pubnet.10 LAB_NAT1_IP=$pubnet.11 LAB_NAT2_IP=$pubnet.12
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  up)
    parse_options "$@"
    public_addresses
    up
    ;;
  down)
    check_tools
    down
    ;;
  run)
    parse_options "$@"
    [ ${#rest[@]} -gt 0 ] || die "run needs -- COMMAND"
    [ "$hairpin" = 0 ] || [ "$same" = 1 ] || die "--hairpin needs --same-nat"
    public_addresses
    trap down EXIT
    trap 'exit 130' INT TERM
    up
    "${rest[@]}"
    ;;
  *)
    sed -n '2,36p' "$0" >&2
    exit 2
    ;;
esac
