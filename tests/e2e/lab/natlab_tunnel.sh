#!/usr/bin/env bash
# Desktop tunnels between two zelkora-host processes behind the lab's NATs,
# one case per call:
#
#   natlab_tunnel.sh CASE CLOUD HOST ECHO PROBE ACCOUNTS
#
#   plain       both NATs plain masquerade: the hosts meet directly, the tunnel runs there
#   block-udp   UDP between the NATs dropped: no direct path, the tunnel runs through the relay
#   random      random port mapping: reports the path, the tunnel works either way
#   hairpin     both hosts behind one NAT that hairpins, private addresses withheld:
#               they meet directly at the NAT's public address
#   same-nat    the same without hairpinning: the tunnel runs through the relay
#   probe       the server's NAT symmetric, the client's restricted: port probing
#               makes the direct path (the server's rendezvous moves to a probed port)
#   probe-off   the same with probing off (ZELKORA_PORT_PROBE=0): the relay
#   cell        the lab options in NATLAB_OPTS (netlab.sh's), no path expected:
#               for the matrix bench
#   upnp        both NATs symmetric, a miniupnpd on the server's router: the server
#               maps its port there and posts it, the hosts meet directly; the
#               mapping is gone from the router once the server logged off
#
# NATLAB_PORT1/NATLAB_PORT2 set the hosts' UDP ports (40001, 40002), NATLAB_CLIENT_FIRST=1
# starts the client before the server, NATLAB_NO_PRIVATE=1 posts no addresses.
# The last line is "cell: direct=0|1 state2_ms=MS|none learn_to_state2_ms=MS|none
# client_first=0|1 path=direct|relay mib_per_s=X": state2_ms counts from the second
# host's status 6, learn_to_state2_ms from the client learning the server (when
# both rendezvous start).
#
# Prints the time from the client's status 6 to state 2 (when it comes) and to
# the first tunnel byte.
set -euo pipefail

case_name=$1 cloud_bin=$2 host_bin=$3 echo_bin=$4 probe_bin=$5 accounts=$6
here=$(cd "$(dirname "$0")" && pwd)

port1=${NATLAB_PORT1:-40001} port2=${NATLAB_PORT2:-40002}
no_private=${NATLAB_NO_PRIVATE:-0}
upnp=0
lab_opts=(--port1 "$port1" --port2 "$port2")
case $case_name in
  plain) ;;
  block-udp) lab_opts+=(--block-udp) ;;
  random) lab_opts+=(--random-ports) ;;
  hairpin) lab_opts+=(--same-nat --hairpin) no_private=1 ;;
  same-nat) lab_opts+=(--same-nat) no_private=1 ;;
  probe) lab_opts+=(--nat1 symmetric --nat2 restricted) ;;
  probe-off) lab_opts+=(--nat1 symmetric --nat2 restricted) && export ZELKORA_PORT_PROBE=0 ;;
  # The daemon refuses reserved external addresses such as the lab's usual ones.
  upnp) lab_opts+=(--nat1 symmetric --nat2 symmetric --public-net 20.51.100) upnp=1 ;;
  # shellcheck disable=SC2206  # the options are words
  cell) lab_opts+=(${NATLAB_OPTS:-}) ;;
  *)
    echo "natlab_tunnel: unknown case $case_name" >&2
    exit 2
    ;;
esac

body() {
  # Sourced before the RETURN trap below, which a finished `.` would fire.
  if [ "$upnp" = 1 ]; then . "$here/miniupnpd.sh"; fi
  local tmp pids=()
  tmp=$(mktemp -d)
  cleanup() {
    local p
    if [ "${ok:-0}" != 1 ]; then
      for p in cli srv; do
        echo "---- $p (last lines)" >&2
        grep -v 'RDP_DATA\|rdp_data\|rdp_ack\|Send to TS\|Recv from TS' "$tmp/$p.out" | tail -40 >&2 || true
      done
    fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ "$upnp" = 1 ]; then miniupnpd_stop; fi
    [ -n "${ZC_LAB_KEEP:-}" ] && cp -r "$tmp" "$ZC_LAB_KEEP"; rm -rf "$tmp"
  }
  trap cleanup RETURN
  now_ms() { echo $(($(date +%s%N) / 1000000)); }
  # wait_line FILE PATTERN TENTHS: true once FILE has a line matching PATTERN.
  wait_line() {
    local i
    for i in $(seq 1 "$3"); do
      grep -q -- "$2" "$1" 2>/dev/null && return 0
      sleep 0.1
    done
    return 1
  }

  ip netns exec "$LAB_PUB" "$cloud_bin" --accounts "$accounts" --listen "$LAB_CLOUD_IP" \
    --dispatcher-port 9990 --server-ports 9991 --ts-port 9992 --control-port 0 \
    >"$tmp/cloud.out" 2>"$tmp/cloud.err" &
  pids+=($!)
  wait_line "$tmp/cloud.out" '^ready ' 100 || { echo "cloud not ready" >&2; return 1; }

  ip netns exec "$LAB_H1" ip link set lo up
  ip netns exec "$LAB_H1" "$echo_bin" --address 127.0.0.2 --port 0 >"$tmp/echo.out" &
  pids+=($!)
  wait_line "$tmp/echo.out" 'event=listening' 50 || { echo "echo not listening" >&2; return 1; }
  local echo_port
  echo_port=$(grep -o 'port=[0-9]*' "$tmp/echo.out" | cut -d= -f2)

  if [ "$upnp" = 1 ]; then
    miniupnpd_start "$LAB_NAT1" 10.0.1.0/24 "$tmp/upnpd" || return 1
  fi

  mkfifo "$tmp/srv.in" "$tmp/cli.in"
  local post1=(--post "$LAB_H1_IP") post2=(--post "$LAB_H2_IP")
  [ "$no_private" = 1 ] && post1=(--post) post2=(--post)
  start_srv() {
    ip netns exec "$LAB_H1" "$host_bin" --data-dir "$tmp/srv" --client-type 0 \
      --cloud "$LAB_CLOUD_IP:9990" --user alice --password alice-secret --finger srv01 \
      --name Server "${post1[@]}" --local-port "$port1" --rdp-port "$echo_port" \
      --trans-server 1 --debug 1 <"$tmp/srv.in" >"$tmp/srv.out" 2>&1 &
    pids+=($!)
    exec 7>"$tmp/srv.in"
    wait_line "$tmp/srv.out" 'event=status status=6' 100 || { echo "server not posted" >&2; return 1; }
    # The client learns the server's list once: with the mapped entry in it.
    if [ "$upnp" = 1 ]; then
      wait_line "$tmp/srv.out" "^event=candidates list=.*$LAB_NAT1_IP:$port1\$" 50 ||
        { echo "the server did not post its mapped address" >&2; return 1; }
    fi
  }
  start_cli() {
    ip netns exec "$LAB_H2" "$host_bin" --data-dir "$tmp/cli" --client-type 2 \
      --cloud "$LAB_CLOUD_IP:9990" --user alice --password alice-secret --finger cli01 \
      --name Client "${post2[@]}" --local-port "$port2" --trans-server 1 --debug 1 \
      <"$tmp/cli.in" >"$tmp/cli.out" 2>&1 &
    pids+=($!)
    exec 8>"$tmp/cli.in"
    wait_line "$tmp/cli.out" 'event=status status=6' 100 || { echo "client not posted" >&2; return 1; }
  }
  if [ "${NATLAB_CLIENT_FIRST:-0}" = 1 ]; then
    start_cli || return 1
    start_srv || return 1
  else
    start_srv || return 1
    start_cli || return 1
  fi
  local t6 t2="" tdata
  t6=$(now_ms)
  # A client that posted first learns the server at its next server-list poll (30 s).
  local learn_tenths=100 t1
  [ "${NATLAB_CLIENT_FIRST:-0}" = 1 ] && learn_tenths=400
  wait_line "$tmp/cli.out" 'event=machine id=.* state=1' $learn_tenths || true
  t1=$(now_ms)
  local id
  id=$(grep -o 'event=machine id=0x[0-9a-f]*' "$tmp/cli.out" | head -1 | cut -d= -f3)
  [ -n "$id" ] || { echo "the client never learnt the server" >&2; return 1; }
  if wait_line "$tmp/cli.out" "event=machine id=$id .*state=2" 300; then t2=$(now_ms); fi
  # The relay key is ready once the client registered the server with the transfer server.
  wait_line "$tmp/cli.out" 'Init Trans' 100 || { echo "no transfer server" >&2; return 1; }
  sleep 3  # past the first probe interval

  echo "open-desktop $id" >&8
  wait_line "$tmp/cli.out" 'event=desktop .*port=' 100 || { echo "no desktop port" >&2; return 1; }
  local port
  port=$(grep -o 'event=desktop .*port=[0-9]*' "$tmp/cli.out" | head -1 | grep -o 'port=[0-9]*' |
    cut -d= -f2)
  local rc=0
  timeout 120 ip netns exec "$LAB_H2" "$probe_bin" --port "$port" --bytes $((16 << 20)) \
    --pings 20 --timeout 100 >"$tmp/probe.out" &
  local probe=$!
  wait_line "$tmp/cli.out" 'recv_rdp_data\|handle_rdp_data' 600 || true
  tdata=$(now_ms)
  wait $probe || rc=$?
  echo "probe: rc=$rc $(cat "$tmp/probe.out")"
  local to_state2=none learn_to_state2=none
  [ -n "$t2" ] && to_state2=$((t2 - t6)) learn_to_state2=$((t2 - t1))
  echo "$case_name: status6_to_state2_ms=$to_state2 status6_to_first_byte_ms=$((tdata - t6))"
  grep 'connect_rendezvous: .*connected' "$tmp/cli.out" | head -1 || true
  local via_ts via_nat
  via_ts=$(grep -c 'handle_rdp_data .*from: TS' "$tmp/cli.out" || true)
  via_nat=$(grep -c 'recv_rdp_data .*from: NAT' "$tmp/cli.out" || true)
  echo "client data messages: direct=$via_nat relay=$via_ts"
  grep 'event=candidates\|event=machine .*via=' "$tmp/cli.out" "$tmp/srv.out" | head -6 || true
  local path=relay probes
  [ "$via_nat" -gt 0 ] && path=direct
  # Port probes both hosts sent (one line per attempt that probed).
  probes=$(cat "$tmp/cli.out" "$tmp/srv.out" | sed -n 's/.*port_probe: .* \([0-9]*\) probes sent$/\1/p' |
    awk '{n += $1} END {print n + 0}')
  grep -h 'port_probe: ' "$tmp/cli.out" "$tmp/srv.out" | head -8 || true
  # The client's rendezvous: its attempt's start to its connect (library time stamps).
  local rdv_ms
  rdv_ms=$(grep -h 'connect_rendezvous: machine<\|connect_rendezvous: sock(.*connected' "$tmp/cli.out" |
    awk '{split($2, t, ":"); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000}
      /machine</ && !start {start = ms} /connected/ && start {print int(ms - start); exit}')
  echo "cell: direct=$([ -n "$t2" ] && echo 1 || echo 0) state2_ms=$to_state2" \
    "learn_to_state2_ms=$learn_to_state2 client_first=${NATLAB_CLIENT_FIRST:-0} path=$path" \
    "mib_per_s=$(grep -o 'mib_per_s=[0-9.]*' "$tmp/probe.out" | cut -d= -f2) probes=$probes rdv_ms=${rdv_ms:-none}"
  local logoff_deleted=0 leases_after=""
  if [ "$upnp" = 1 ]; then
    # Logged off, not just ended: the mapping goes with the session.
    echo logoff >&7
    wait_line "$tmp/srv.out" 'event=logoff' 100 || true
    sed -n '/port_mapping: natpmp mapping of UDP port .* deleted/,$p' "$tmp/srv.out" |
      grep -q '^event=logoff' && logoff_deleted=1
    leases_after=$(miniupnpd_leases)
  fi
  echo quit >&7
  echo quit >&8
  [ $rc = 0 ] || { echo "the tunnel did not carry 16 MiB each way intact" >&2; return 1; }
  case $case_name in
    plain)
      [ -n "$t2" ] || { echo "no direct path through plain NATs" >&2; return 1; }
      grep -q "to peer($LAB_NAT1_IP:$port1) connected" "$tmp/cli.out" ||
        { echo "the client met someone other than the server's NAT" >&2; return 1; }
      [ "$via_nat" -gt 0 ] || { echo "the tunnel did not use the direct path" >&2; return 1; }
      # The client names what it posted and where it met the server: the
      # address the cloud saw, the first of the server's candidates.
      grep -q "^event=candidates list=$LAB_H2_IP:$port2\$" "$tmp/cli.out" ||
        { echo "the client did not print its posted candidates" >&2; return 1; }
      grep -q "^event=candidates id=$id list=$LAB_NAT1_IP:$port1,$LAB_H1_IP:$port1\$" "$tmp/cli.out" ||
        { echo "the client did not print the server's candidates" >&2; return 1; }
      grep -q "^event=machine id=$id .*peer=$LAB_NAT1_IP:$port1 via=candidate-1\$" "$tmp/cli.out" ||
        { echo "the client did not say where it met the server" >&2; return 1; }
      ;;
    block-udp)
      [ -z "$t2" ] || { echo "a direct path formed although UDP is blocked" >&2; return 1; }
      [ "$via_ts" -gt 0 ] || { echo "the tunnel did not use the relay" >&2; return 1; }
      ;;
    hairpin)
      [ -n "$t2" ] || { echo "no direct path through the hairpinning NAT" >&2; return 1; }
      [ "$via_nat" -gt 0 ] || { echo "the tunnel did not use the direct path" >&2; return 1; }
      ;;
    same-nat)
      [ -z "$t2" ] || { echo "a direct path formed without hairpinning or private addresses" >&2; return 1; }
      [ "$via_ts" -gt 0 ] || { echo "the tunnel did not use the relay" >&2; return 1; }
      ;;
    probe)
      [ -n "$t2" ] || { echo "no direct path through the symmetric NAT with probing" >&2; return 1; }
      [ "$via_nat" -gt 0 ] || { echo "the tunnel did not use the direct path" >&2; return 1; }
      # The path is the probe's, not the plain rendezvous's: the server moved.
      grep -q 'port_probe: .* rendezvous moves to port' "$tmp/srv.out" ||
        { echo "the server's rendezvous never moved to a probed port" >&2; return 1; }
      [ "$probes" -gt 0 ] || { echo "the client sent no probes" >&2; return 1; }
      ;;
    probe-off)
      [ -z "$t2" ] || { echo "a direct path formed through the symmetric NAT without probing" >&2; return 1; }
      [ "$via_ts" -gt 0 ] || { echo "the tunnel did not use the relay" >&2; return 1; }
      ! grep -q 'port_probe: ' "$tmp/cli.out" "$tmp/srv.out" ||
        { echo "probing ran although it was off" >&2; return 1; }
      ;;
    upnp)
      [ -n "$t2" ] || { echo "no direct path through the mapped port" >&2; return 1; }
      [ "$via_nat" -gt 0 ] || { echo "the tunnel did not use the direct path" >&2; return 1; }
      grep -q "^event=candidates list=$LAB_H1_IP:$port1,$LAB_NAT1_IP:$port1\$" "$tmp/srv.out" ||
        { echo "the mapped entry is not posted after the host's own" >&2; return 1; }
      # The client's router has no daemon: one line says so (that it never
      # holds up the login is the session tests' part, where it is certain).
      wait_line "$tmp/cli.out" 'port_mapping: no gateway mapped' 100 || true
      [ "$(grep -c 'port_mapping: no gateway mapped' "$tmp/cli.out")" = 1 ] ||
        { echo "the client did not report its absent gateway in one line" >&2; return 1; }
      [ "$logoff_deleted" = 1 ] || { echo "the server did not delete its mapping at logoff" >&2; return 1; }
      [ -z "$leases_after" ] || { echo "the router still holds a mapping: $leases_after" >&2; return 1; }
      ;;
    random | cell)
      if [ -n "$t2" ]; then echo "$case_name: direct path formed"; else echo "$case_name: relay"; fi
      ;;
  esac
  ok=1
  return 0
}

export -f body
export case_name cloud_bin host_bin echo_bin probe_bin accounts port1 port2 no_private upnp here
exec "$here/netlab.sh" run "${lab_opts[@]}" -- bash -c body
