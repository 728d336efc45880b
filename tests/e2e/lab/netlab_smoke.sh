#!/usr/bin/env bash
# Smoke checks of the network lab, one case per call:
#
#   netlab_smoke.sh CASE CLOUD_BIN ZUDT_BIN PROBE_BIN ACCOUNTS
#
#   cloud       the cloud in the public network answers each private host
#   plain       two zudt rendezvous meet directly through both masquerade NATs
#   block-udp   UDP between the NATs is dropped: no rendezvous, the cloud still answers
#   random      NATs with random port mapping: reports whether the rendezvous met
set -euo pipefail

case_name=$1 cloud_bin=$2 zudt_bin=$3 probe_bin=$4 accounts=$5
here=$(cd "$(dirname "$0")" && pwd)

lab_opts=()
case $case_name in
  cloud | plain) ;;
  block-udp) lab_opts=(--block-udp) ;;
  random) lab_opts=(--random-ports) ;;
  *)
    echo "netlab_smoke: unknown case $case_name" >&2
    exit 2
    ;;
esac

body() {
  local tmp
  tmp=$(mktemp -d)
  local cloud_pid=""
  cleanup() {
    [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
    rm -rf "$tmp"
  }
  trap cleanup RETURN

  ip netns exec "$LAB_PUB" "$cloud_bin" --accounts "$accounts" --listen "$LAB_CLOUD_IP" \
    --dispatcher-port 9990 --server-ports 9991 --ts-port 9992 --control-port 0 \
    >"$tmp/cloud.out" 2>"$tmp/cloud.err" &
  cloud_pid=$!
  local i
  for i in $(seq 1 100); do
    grep -q '^ready ' "$tmp/cloud.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready ' "$tmp/cloud.out" || { echo "cloud not ready" >&2; cat "$tmp/cloud.err" >&2; return 1; }

  # The cloud answers both private hosts through their NATs.
  local h out
  for h in "$LAB_H1" "$LAB_H2"; do
    out=$(timeout 20 ip netns exec "$h" "$probe_bin" "$LAB_CLOUD_IP" 9990) ||
      { echo "no cloud answer from $h" >&2; return 1; }
    echo "$h: $out"
    [[ $out == *"first=$LAB_CLOUD_IP:9991"* ]] || { echo "unexpected answer: $out" >&2; return 1; }
  done
  [ "$case_name" = cloud ] && return 0

  # Both hosts rendezvous on port 40001 against the other NAT's public address
  # (a plain masquerade keeps the source port, so that is where the peer is).
  local bytes=$((4 << 20)) t0 t1
  t0=$(date +%s%N)
  timeout 45 ip netns exec "$LAB_H1" "$zudt_bin" rendezvous --local-port 40001 \
    --peers "$LAB_NAT2_IP:40001" --pair 11,0,22,0 --send-bytes $bytes >"$tmp/a.out" 2>"$tmp/a.err" &
  local a=$!
  timeout 45 ip netns exec "$LAB_H2" "$zudt_bin" rendezvous --local-port 40001 \
    --peers "$LAB_NAT1_IP:40001" --pair 22,0,11,0 --recv >"$tmp/b.out" 2>"$tmp/b.err" &
  local b=$!
  local ra=0 rb=0
  wait $a || ra=$?
  wait $b || rb=$?
  t1=$(date +%s%N)
  echo "h1: rc=$ra $(cat "$tmp/a.out") $(cat "$tmp/a.err")"
  echo "h2: rc=$rb $(cat "$tmp/b.out") $(cat "$tmp/b.err")"
  echo "rendezvous_ms=$(((t1 - t0) / 1000000))"
  local met=0
  if [ $ra = 0 ] && [ $rb = 0 ]; then met=1; fi
  case $case_name in
    plain)
      [ $met = 1 ] || { echo "rendezvous through both NATs failed" >&2; return 1; }
      grep -q "peer=$LAB_NAT2_IP:40001 " "$tmp/a.out" || { echo "h1 met someone else" >&2; return 1; }
      grep -q "peer=$LAB_NAT1_IP:40001 " "$tmp/b.out" || { echo "h2 met someone else" >&2; return 1; }
      local ca cb
      ca=$(grep -o 'crc32c=[0-9a-f]*' "$tmp/a.out")
      cb=$(grep -o 'crc32c=[0-9a-f]*' "$tmp/b.out")
      grep -q "bytes=$bytes " "$tmp/b.out" || { echo "h2 received short" >&2; return 1; }
      [ "$ca" = "$cb" ] || { echo "hashes differ: $ca $cb" >&2; return 1; }
      ;;
    block-udp)
      [ $met = 0 ] || { echo "rendezvous met although UDP between the NATs is blocked" >&2; return 1; }
      ;;
    random)
      if [ $met = 1 ]; then echo "random ports: direct path formed"; else echo "random ports: no direct path"; fi
      ;;
  esac
  return 0
}

export -f body
export case_name cloud_bin zudt_bin probe_bin accounts
exec "$here/netlab.sh" run "${lab_opts[@]}" -- bash -c body
