# Sourced by lab scripts: a real UPnP IGD / NAT-PMP daemon (Debian's
# miniupnpd-nftables) on one of the lab's routers, run directly (no service
# manager) with its own config, pid and lease files in a directory of the
# caller's.
#
#   miniupnpd_start ROUTER_NS LAN_NET DIR   start; false (with a reason) when it does not come up
#   miniupnpd_stop                          end it by its PID (bounded wait)
#   miniupnpd_leases                        the lease file's lines (one per mapping)
#
# The router's external address must be outside the reserved ranges: the
# daemon refuses to forward for a reserved one (netlab.sh --public-net).

miniupnpd_bin=${MINIUPNPD:-/usr/sbin/miniupnpd}
miniupnpd_pid=""
miniupnpd_dir=""

miniupnpd_start() {
  local ns=$1 lan_net=$2 dir=$3
  miniupnpd_dir=$dir
  [ -x "$miniupnpd_bin" ] || { echo "miniupnpd: $miniupnpd_bin is missing: run scripts/setup" >&2; return 1; }
  mkdir -p "$dir"
  : >"$dir/leases"
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan
listening_ip=lan
http_port=0
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3f1c2a6e-5d1b-4f4e-9a77-0c2d7e1b5a10
lease_file=$dir/leases
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 $lan_net 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  # The daemon fills chains it does not create: a forward filter, and address
  # translation before and after routing.
  ip netns exec "$ns" nft -f - <<NFT || return 1
table inet miniupnpd {
  chain forward {
    type filter hook forward priority filter; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    jump prerouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority srcnat - 10; policy accept;
    jump postrouting_miniupnpd
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  # The lab drops new flows from outside before address translation, so a
  # mapped port would never be reached: the drop moves behind it, where a
  # translated flow is told apart. Still before the entry is confirmed, so an
  # early packet cannot take the host's own mapping either.
  local drop
  drop=$(ip netns exec "$ns" nft -a list chain ip lab filter_pre |
    sed -n 's/.*iifname "wan" ct state new drop # handle \([0-9]*\).*/\1/p')
  [ -n "$drop" ] || { echo "miniupnpd: the lab's drop rule is not where expected" >&2; return 1; }
  ip netns exec "$ns" nft -f - <<NFT || return 1
delete rule ip lab filter_pre handle $drop
table ip lab {
  chain filter_fwd {
    type filter hook forward priority filter - 10; policy accept;
    iifname "wan" ct status dnat accept
    iifname "wan" ct state new drop
  }
  chain filter_in {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
}
NFT
  # The LAN's multicast (discovery) reaches the daemon.
  ip netns exec "$ns" ip route add 239.0.0.0/8 dev lan 2>/dev/null || true
  ip netns exec "$ns" "$miniupnpd_bin" -d -f "$dir/miniupnpd.conf" -P "$dir/pid" \
    >"$dir/out" 2>&1 &
  miniupnpd_pid=$!
  local i
  for i in $(seq 1 50); do
    if grep -q "Listening for NAT-PMP" "$dir/out" 2>/dev/null ||
      grep -q "HTTP listening on port" "$dir/out" 2>/dev/null; then
      sleep 0.2
      return 0
    fi
    kill -0 "$miniupnpd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "miniupnpd did not come up:" >&2
  cat "$dir/out" >&2
  miniupnpd_stop
  return 1
}

miniupnpd_stop() {
  [ -n "$miniupnpd_pid" ] || return 0
  kill "$miniupnpd_pid" 2>/dev/null || true
  local i
  for i in $(seq 1 30); do
    kill -0 "$miniupnpd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$miniupnpd_pid" 2>/dev/null || true
  wait "$miniupnpd_pid" 2>/dev/null || true
  miniupnpd_pid=""
}

miniupnpd_leases() {
  grep -v '^[[:space:]]*$' "$miniupnpd_dir/leases" 2>/dev/null || true
}
