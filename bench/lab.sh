# The delay-and-loss lab, sourced by the benchmarks that run in it (root only).
#
# Two network namespaces, $LAB_PREFIX-a (LAB_A, 10.214.0.1) and $LAB_PREFIX-b
# (LAB_B, 10.214.0.2; LAB_PREFIX defaults to zcbench, and a lab only ever
# removes namespaces of its own prefix), each with one tap device. A vde hub
# in the first holds tap a; a wirefilter in the second joins the hub to tap b and delays each direction by
# half the round trip (this kernel has no netem). Random loss of the packets
# from a to b is an nftables rule in the second one's input chain, so acknowledgements
# are never lost. Control sockets and logs live in LAB_DIR, the caller's
# temporary directory. Nothing outside the two namespaces is touched.
#
#   lab_up DIR      remove a stale lab, then build a fresh one
#   lab_link RTT_MS LOSS_PCT     (LOSS_PCT in steps of 0.1: 0, 0.1, 1, 2, 5)
#   lab_down        stop what the lab started and delete its namespaces
#   in_a CMD..., in_b CMD...   run a command inside a namespace

LAB_PREFIX=${LAB_PREFIX:-zcbench}
LAB_NS_A=$LAB_PREFIX-a
LAB_NS_B=$LAB_PREFIX-b
LAB_A=10.214.0.1
LAB_B=10.214.0.2
LAB_DIR=

in_a() { ip netns exec "$LAB_NS_A" "$@"; }
in_b() { ip netns exec "$LAB_NS_B" "$@"; }

# Stops every process inside the lab's namespaces (only this script starts
# any), by PID, waiting a bounded time for each to go.
lab_stop_processes() {
  local ns pid
  for ns in "$LAB_NS_A" "$LAB_NS_B"; do
    ip netns list | grep -qw "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
}

lab_down() {
  lab_stop_processes
  local ns
  for ns in "$LAB_NS_A" "$LAB_NS_B"; do
    ip netns list | grep -qw "$ns" && ip netns del "$ns"
  done
  return 0
}

lab_wirefilter_stop() {
  [ -f "$LAB_DIR/wirefilter.pid" ] || return 0
  local pid
  pid=$(cat "$LAB_DIR/wirefilter.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$LAB_DIR/wirefilter.pid"
}

lab_up() {
  LAB_DIR=$1
  lab_down
  local n
  for n in a b; do
    ip netns add "$LAB_PREFIX-$n"
    ip -n "$LAB_PREFIX-$n" link set lo up
    ip -n "$LAB_PREFIX-$n" tuntap add "tap$n" mode tap
    # The tap's default queue of 500 frames is where a UDP blast overflows
    # before the userspace link reads it.
    ip -n "$LAB_PREFIX-$n" link set "tap$n" txqueuelen 10000
  done
  ip -n "$LAB_NS_A" addr add "$LAB_A/24" dev tapa
  ip -n "$LAB_NS_B" addr add "$LAB_B/24" dev tapb
  ip -n "$LAB_NS_A" link set tapa up
  ip -n "$LAB_NS_B" link set tapb up
  in_a vde_switch --hub --tap tapa --sock "$LAB_DIR/hub" --daemon \
    --pidfile "$LAB_DIR/hub.pid" </dev/null >"$LAB_DIR/hub.log" 2>&1
  for _ in $(seq 50); do
    [ -S "$LAB_DIR/hub/ctl" ] && break
    sleep 0.1
  done
  [ -S "$LAB_DIR/hub/ctl" ] || { echo "lab: the vde hub did not start" >&2; return 1; }
  in_b nft add table inet zcbench
  in_b nft add chain inet zcbench input '{ type filter hook input priority 0; policy accept; }'
}

# Restarts the wirefilter with half the round trip each way and sets the loss
# rule. Returns once the filter runs.
lab_link() {
  local rtt=$1 loss=$2
  lab_wirefilter_stop
  in_b wirefilter -v "$LAB_DIR/hub:tap://tapb" -d $((rtt / 2)) --daemon \
    --pidfile "$LAB_DIR/wirefilter.pid" </dev/null >"$LAB_DIR/wirefilter.log" 2>&1
  for _ in $(seq 50); do
    [ -s "$LAB_DIR/wirefilter.pid" ] && break
    sleep 0.1
  done
  [ -s "$LAB_DIR/wirefilter.pid" ] || { echo "lab: wirefilter did not start" >&2; return 1; }
  in_b nft flush chain inet zcbench input
  local permille
  permille=$(awk -v l="$loss" 'BEGIN { printf "%d", l * 10 + 0.5 }')
  if [ "$permille" != 0 ]; then
    in_b nft add rule inet zcbench input ip saddr "$LAB_A" numgen random mod 1000 '<' "$permille" counter drop
  fi
}

# Packets the loss rule dropped since lab_link.
lab_dropped() {
  local n
  n=$(in_b nft list chain inet zcbench input | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | head -1)
  echo "${n:-0}"
}
