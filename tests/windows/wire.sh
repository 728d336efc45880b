#!/usr/bin/env bash
# On the wire between the Windows build (under Wine) and the Linux build, on
# loopback only:
#   client-win  zelkora-host.exe (client side) logs in to the Linux zelkora-cloud,
#               reaches a Linux server-side zelkora-host in state 2, opens its
#               desktop; zelkora-probe.exe moves N MiB each way through the
#               tunnel to the Linux zelkora-echo and checks the echo's CRC-32C
#   server-win  the reverse: zelkora-host.exe is the server side with
#               zelkora-echo.exe as its desktop server; the Linux host and
#               zelkora-probe are the client
#   zudt        zudt.exe and the Linux zudt meet through `zudt rendezvous` and
#               move M MiB each way, one direction at a time; the CRCs must match
#
#   tests/windows/wire.sh WINDOWS_BIN LINUX_TOOLS [--tunnel-bytes N] [--zudt-bytes N]
#
# WINDOWS_BIN holds the .exe files (build/windows/bin), LINUX_TOOLS the Linux
# tool tree (<build>/tools). WINEPREFIX and the other WINE* variables come from
# the caller. Every process is stopped by its PID, every wait is bounded; the
# last line is a summary of key=value figures.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 WINDOWS_BIN LINUX_TOOLS [--tunnel-bytes N] [--zudt-bytes N]" >&2; exit 2; }
win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
shift 2
tunnel_bytes=$((16 << 20))
zudt_bytes=$((64 << 20))
while [ $# -gt 0 ]; do
  case "$1" in
    --tunnel-bytes) tunnel_bytes=$2; shift 2 ;;
    --zudt-bytes) zudt_bytes=$2; shift 2 ;;
    *) echo "wire: unknown argument $1" >&2; exit 2 ;;
  esac
done
for f in "$win"/{zelkora-host,zelkora-echo,zelkora-probe,zudt}.exe \
  "$lin"/{zelkora-cloud/zelkora-cloud,zelkora-host/zelkora-host,zelkora-echo/zelkora-echo,zelkora-probe/zelkora-probe,zudt/zudt}; do
  [ -e "$f" ] || { echo "wire: $f is missing" >&2; exit 1; }
done

say() { printf '[wire] %s\n' "$*"; }
fail() { printf '[wire] FAILED: %s\n' "$*" >&2; exit 1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

work=$(mktemp -d "${TMPDIR:-/tmp}/zelkora-wire.XXXXXX")
pids=()    # every process started, stopped by PID at the end of its scenario
hosts=()   # the hosts among them, told to quit first
scenario=""

# stop_pid PID SIGNAL...: sends each signal in turn until the process is gone
# (up to 5 s after each), then reaps it.
stop_pid() {
  local pid=$1 sig
  shift
  for sig in "$@"; do
    kill -0 "$pid" 2>/dev/null || break
    kill -"$sig" "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  wait "$pid" 2>/dev/null || true
}

stop_all() {
  local pid
  # Hosts: "quit" finalises the library; Wine's start-up and shut-down are slow.
  for fd in 7 8; do { echo quit >&$fd; } 2>/dev/null || true; done
  for pid in "${hosts[@]}"; do
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  exec 7>&- 8>&-
  # SIGINT reaches a Windows program as Ctrl+C; SIGTERM and SIGKILL follow if needed.
  for pid in "${pids[@]}"; do stop_pid "$pid" INT TERM KILL; done
  pids=()
  hosts=()
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_all
  if [ $status -ne 0 ]; then
    for f in "$work"/*.out; do
      [ -f "$f" ] && { echo "---- $scenario $(basename "$f")"; tail -n 20 "$f"; } >&2
    done
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_line FILE PATTERN TIMEOUT_MS: the first matching line (carriage return
# dropped) goes to $line.
wait_line() {
  local deadline=$(($(now_ms) + $3))
  line=""
  while [ "$(now_ms)" -lt "$deadline" ]; do
    line=$(tr -d '\r' <"$1" 2>/dev/null | grep -m1 -E -- "$2" || true)
    [ -n "$line" ] && return 0
    sleep 0.05
  done
  return 1
}
# field KEY LINE: the value of KEY=VALUE in a line of key=value tokens.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p" | head -n1; }
# The Windows form of a path of this machine (Wine maps drive Z: to /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# A UDP port that nothing on this machine holds now (ss lists the bound ones).
free_udp_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Hlun "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

cat >"$work/accounts.ini" <<'EOF'
[account wire]
password = wire-test-secret
id = 1701
product = Zelkora Desktop
company = Wire
EOF
(umask 077 && echo wire-test-secret >"$work/password")

start_cloud() {
  "$lin/zelkora-cloud/zelkora-cloud" --accounts "$work/accounts.ini" --dispatcher-port 0 \
    --server-ports 0 --ts-port 0 --control-port 0 --state-dir "$work/cloud-$scenario" \
    >"$work/cloud.out" 2>&1 &
  pids+=($!)
  wait_line "$work/cloud.out" '^ready ' 10000 || fail "zelkora-cloud did not start"
  dispatcher=$(field dispatcher "$line")
}

# start_host NAME FD ARGS...: a host reading commands from the FIFO on FD; the
# first argument of ARGS is the program (with wine in front for a Windows one).
start_host() {
  local name=$1 fd=$2
  shift 2
  mkfifo "$work/$name.in"
  eval "exec $fd<>\"$work/$name.in\""
  "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 7>&- 8>&- &
  pids+=($!)
  hosts+=($!)
}

# quit_hosts: "quit" to both hosts; each must finalise and exit 0 in time.
quit_hosts() {
  echo quit >&7
  echo quit >&8
  local pid status deadline
  for pid in "${hosts[@]}"; do
    deadline=$(($(now_ms) + 15000))
    while kill -0 "$pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "$scenario: host $pid did not quit"
    status=0
    wait "$pid" || status=$?
    [ $status = 0 ] || fail "$scenario: host $pid exited with status $status"
  done
}

# tunnel_case WINDOWS_SIDE: WINDOWS_SIDE is "client" or "server".
tunnel_case() {
  local side=$1
  scenario=$side-win
  rm -f "$work"/*.out "$work"/*.in
  say "$scenario: zelkora-cloud (Linux) on free loopback ports"
  start_cloud
  local common=(--cloud "$dispatcher" --user wire --post 127.0.0.1)
  local lin_pw=(--password-file "$work/password")
  local win_pw=(--password-file "$(winpath "$work/password")")

  local echo_cmd server_cmd client_cmd probe_cmd
  if [ "$side" = server ]; then
    echo_cmd=(wine "$win/zelkora-echo.exe")
    server_cmd=(wine "$win/zelkora-host.exe" --data-dir "$(winpath "$work/$scenario-server")" "${win_pw[@]}")
    client_cmd=("$lin/zelkora-host/zelkora-host" --data-dir "$work/$scenario-client" "${lin_pw[@]}")
    probe_cmd=("$lin/zelkora-probe/zelkora-probe")
  else
    echo_cmd=("$lin/zelkora-echo/zelkora-echo")
    server_cmd=("$lin/zelkora-host/zelkora-host" --data-dir "$work/$scenario-server" "${lin_pw[@]}")
    client_cmd=(wine "$win/zelkora-host.exe" --data-dir "$(winpath "$work/$scenario-client")" "${win_pw[@]}")
    probe_cmd=(wine "$win/zelkora-probe.exe")
  fi

  say "$scenario: desktop-server stand-in on 127.0.0.2 (${echo_cmd[0]##*/})"
  "${echo_cmd[@]}" --address 127.0.0.2 >"$work/echo.out" 2>&1 &
  pids+=($!)
  wait_line "$work/echo.out" '^event=listening' 20000 || fail "$scenario: zelkora-echo did not start"
  local rdp_port
  rdp_port=$(field port "$line")

  say "$scenario: server-side host"
  start_host server 7 "${server_cmd[@]}" --client-type 0 --finger srvw --name "Wire Server" \
    --rdp-port "$rdp_port" "${common[@]}"
  wait_line "$work/server.out" '^event=login ' 30000 || fail "$scenario: server login"
  [ "$(field result "$line")" = 1 ] || fail "$scenario: server login: $line"
  wait_line "$work/server.out" '^event=status status=6' 20000 || fail "$scenario: server post"

  say "$scenario: client host"
  start_host client 8 "${client_cmd[@]}" --client-type 2 --finger cliw --name "Wire Client" \
    "${common[@]}"
  wait_line "$work/client.out" '^event=login ' 30000 || fail "$scenario: client login"
  [ "$(field result "$line")" = 1 ] || fail "$scenario: client login: $line"
  local login_ms login_done
  login_ms=$(field ms "$line")
  login_done=$(now_ms)
  wait_line "$work/client.out" '^event=machine .*state=2' 30000 || fail "$scenario: no state 2"
  local state2_ms=$(($(now_ms) - login_done)) server_id
  server_id=$(field id "$line")
  local peer
  peer=$(field peer "$line")

  echo "open-desktop $server_id" >&8
  wait_line "$work/client.out" '^event=desktop ' 10000 || fail "$scenario: open-desktop"
  local port
  port=$(field port "$line")
  [ -n "$port" ] || fail "$scenario: open-desktop: $line"

  say "$scenario: $((tunnel_bytes >> 20)) MiB each way through the tunnel (${probe_cmd[0]##*/})"
  "${probe_cmd[@]}" --port "$port" --bytes "$tunnel_bytes" --pings 50 --timeout 90 \
    >"$work/probe.out" 2>&1 7>&- 8>&- &
  local probe_pid=$!
  pids+=("$probe_pid")
  # The probe ends by itself within its --timeout; this bounds Wine's start as well.
  local deadline=$(($(now_ms) + 120000))
  while kill -0 "$probe_pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.1; done
  local probe_status=0
  kill -0 "$probe_pid" 2>/dev/null && probe_status=124
  [ $probe_status = 0 ] && { wait "$probe_pid" || probe_status=$?; }
  local probe
  probe=$(tr -d '\r' <"$work/probe.out" | grep -m1 '^result=' || true)
  [ $probe_status = 0 ] && [ "$(field result "$probe")" = ok ] ||
    fail "$scenario: probe status $probe_status: $probe"
  [ "$(field crc_sent "$probe")" = "$(field crc_received "$probe")" ] ||
    fail "$scenario: hashes differ: $probe"
  [ "$(field bytes_received "$probe")" = "$tunnel_bytes" ] || fail "$scenario: short echo: $probe"
  wait_line "$work/client.out" "^event=path id=$server_id " 3000 || true
  local path
  path=$(field path "$line")

  echo logoff >&7
  echo logoff >&8
  wait_line "$work/client.out" '^event=logoff ' 15000 || fail "$scenario: client logoff"
  wait_line "$work/server.out" '^event=logoff ' 15000 || fail "$scenario: server logoff"
  quit_hosts
  stop_all

  say "$scenario: login ${login_ms} ms, state 2 after ${state2_ms} ms (peer $peer, path ${path:-?})," \
    "$(field mib_per_s "$probe") MiB/s each way, crc32c $(field crc_sent "$probe") both ways," \
    "rtt median $(field rtt_median_us "$probe") us"
  summary+=" ${scenario}_state2_ms=$state2_ms ${scenario}_mib_per_s_each_way=$(field mib_per_s "$probe")"
  summary+=" ${scenario}_crc=$(field crc_sent "$probe")"
}

# zudt_case DIRECTION: "win-to-linux" or "linux-to-win".
zudt_case() {
  local direction=$1
  scenario=zudt-$direction
  rm -f "$work"/*.out
  local pw pl
  pw=$(free_udp_port) && pl=$(free_udp_port) || fail "no free UDP port"
  [ "$pw" != "$pl" ] || pl=$((pw + 1))
  local wcmd=(wine "$win/zudt.exe" rendezvous --local-port "$pw" --peers "127.0.0.1:$pl"
    --pair "71,0,72,0")
  local lcmd=("$lin/zudt/zudt" rendezvous --local-port "$pl" --peers "127.0.0.1:$pw"
    --pair "72,0,71,0")
  if [ "$direction" = win-to-linux ]; then
    wcmd+=(--send-bytes "$zudt_bytes")
    lcmd+=(--recv --expect-bytes "$zudt_bytes")
  else
    lcmd+=(--send-bytes "$zudt_bytes")
    wcmd+=(--recv --expect-bytes "$zudt_bytes")
  fi
  say "$scenario: $((zudt_bytes >> 20)) MiB (zudt.exe on $pw, zudt on $pl)"
  "${wcmd[@]}" >"$work/zudt-win.out" 2>&1 &
  local wp=$!
  pids+=("$wp")
  "${lcmd[@]}" >"$work/zudt-linux.out" 2>&1 &
  local lp=$!
  pids+=("$lp")
  local deadline=$(($(now_ms) + 150000))
  while { kill -0 $wp 2>/dev/null || kill -0 $lp 2>/dev/null; } && [ "$(now_ms)" -lt "$deadline" ]; do
    sleep 0.1
  done
  local ws=0 ls=0
  kill -0 $wp 2>/dev/null && ws=124 || { wait $wp || ws=$?; }
  kill -0 $lp 2>/dev/null && ls=124 || { wait $lp || ls=$?; }
  local wl ll
  wl=$(tr -d '\r' <"$work/zudt-win.out" | grep -m1 'crc32c=' || true)
  ll=$(tr -d '\r' <"$work/zudt-linux.out" | grep -m1 'crc32c=' || true)
  [ $ws = 0 ] && [ $ls = 0 ] || fail "$scenario: exit $ws (Windows) $ls (Linux): $wl / $ll"
  [ "$(field bytes "$wl")" = "$zudt_bytes" ] && [ "$(field bytes "$ll")" = "$zudt_bytes" ] ||
    fail "$scenario: byte counts differ: $wl / $ll"
  [ -n "$(field crc32c "$wl")" ] && [ "$(field crc32c "$wl")" = "$(field crc32c "$ll")" ] ||
    fail "$scenario: CRCs differ: $wl / $ll"
  local recv_line=$ll
  [ "$direction" = linux-to-win ] && recv_line=$wl
  [ "$(field complete "$recv_line")" = 1 ] || fail "$scenario: receiver incomplete: $recv_line"
  stop_all
  # The receiver's clock starts at the rendezvous, the sender's includes the final acknowledgement wait.
  say "$scenario: $(field mbps "$recv_line") MB/s at the receiver, crc32c $(field crc32c "$wl") both ends"
  summary+=" ${scenario}_mb_per_s=$(field mbps "$recv_line") ${scenario}_crc=$(field crc32c "$wl")"
}

summary=""
t0=$(date +%s)
tunnel_case client
tunnel_case server
zudt_case win-to-linux
zudt_case linux-to-win
echo "wire: ok$summary seconds=$(($(date +%s) - t0))"
