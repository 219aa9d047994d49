#!/usr/bin/env bash
# TCP download from and upload to a server namespace through WireGuard, in one run:
#   1. engine: a client namespace's download through the engine's mixed inbound (SOCKS5) and its
#      WireGuard endpoint (user-space TCP/IP stack);
#   2. engine, outbound form: the same through a WireGuard outbound (the older form of the entry,
#      with reserved bytes and a detour, as the core writes it for WARP);
#   3. reference: the same download from a second client namespace whose kernel TCP runs over a
#      wireguard-go client's TUN device.
# Both clients talk to one wireguard-go peer in the server namespace, behind which a plain TCP
# source serves the bytes and a sink takes the uploads. Once with one stream and once with 8
# parallel streams, each way; prints each
# throughput, the client process's CPU time and the ratio engine/reference. Needs root, /dev/net/tun,
# wireguard-go and wg; skipped otherwise. Usage: run.sh BUILD_DIR
# (WG_BENCH_MIB sets the download size, 256 MiB; WG_BENCH_MTU the tunnels' MTU, 1420).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
drv="$build/bench-tools/tun_bench_driver"
[ -x "$drv" ] || { echo "wireguard: $drv not built"; exit 1; }
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/net/tun ]; then
  echo "wireguard: needs root and /dev/net/tun, skipped"; exit 0
fi
for p in wireguard-go wg; do
  command -v "$p" >/dev/null || { echo "wireguard: $p not installed, skipped"; exit 0; }
done
id=$$
s=vexws$id; c=vexwc$id; r=vexwr$id; veth=vw$((id % 100000))
# wireguard-go's control sockets share one folder across namespaces: the device names are unique.
wgs=wgs$((id % 100000)); wgr=wgr$((id % 100000))
mtu=${WG_BENCH_MTU:-1420}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns exec "$s" ip link del "$wgs" 2>/dev/null || true
  ip netns exec "$r" ip link del "$wgr" 2>/dev/null || true
  for n in "$s" "$c" "$r"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
S() { ip netns exec "$s" "$@"; }
C() { ip netns exec "$c" "$@"; }
R() { ip netns exec "$r" "$@"; }

umask 077
for k in server engine ref; do wg genkey >"$tmp/$k.key"; wg pubkey <"$tmp/$k.key" >"$tmp/$k.pub"; done

for n in "$s" "$c" "$r"; do ip netns add "$n"; ip netns exec "$n" ip link set lo up; done
ip link add "${veth}c" netns "$c" type veth peer name "${veth}s" netns "$s"
ip link add "${veth}r" netns "$r" type veth peer name "${veth}t" netns "$s"
S ip addr add 10.80.0.2/24 dev "${veth}s"; S ip link set "${veth}s" up
S ip addr add 10.81.0.2/24 dev "${veth}t"; S ip link set "${veth}t" up
C ip addr add 10.80.0.1/24 dev "${veth}c"; C ip link set "${veth}c" up
R ip addr add 10.81.0.1/24 dev "${veth}r"; R ip link set "${veth}r" up

# The server's WireGuard peer with both clients, and the data source behind it.
# Started without the helper functions so that $! is the program itself.
ip netns exec "$s" wireguard-go -f "$wgs" >/dev/null 2>&1 & pids+=($!)
ip netns exec "$r" wireguard-go -f "$wgr" >/dev/null 2>&1 & pids+=($!); ref_pid=$!
for _ in $(seq 200); do
  S ip link show "$wgs" >/dev/null 2>&1 && R ip link show "$wgr" >/dev/null 2>&1 && break
  sleep 0.05
done
S wg set "$wgs" listen-port 51820 private-key "$tmp/server.key" \
  peer "$(cat "$tmp/engine.pub")" allowed-ips 10.9.0.2/32 \
  peer "$(cat "$tmp/ref.pub")" allowed-ips 10.9.0.3/32
S ip addr add 10.9.0.1/24 dev "$wgs"; S ip link set "$wgs" mtu "$mtu" up
R wg set "$wgr" private-key "$tmp/ref.key" \
  peer "$(cat "$tmp/server.pub")" endpoint 10.81.0.2:51820 allowed-ips 10.9.0.0/24
R ip addr add 10.9.0.3/24 dev "$wgr"; R ip link set "$wgr" mtu "$mtu" up

bytes=$((${WG_BENCH_MIB:-256} * 1024 * 1024))
per8=$((bytes / 8))
ip netns exec "$s" "$drv" source 10.9.0.1 9000 "$bytes" >/dev/null 2>&1 & pids+=($!)
ip netns exec "$s" "$drv" source 10.9.0.1 9001 "$per8" >/dev/null 2>&1 & pids+=($!)
ip netns exec "$s" "$drv" sink 10.9.0.1 9002 >/dev/null 2>&1 & pids+=($!)

cat >"$tmp/config.json" <<JSON
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 1080}],
 "endpoints": [{"type": "wireguard", "tag": "wg", "address": ["10.9.0.2/32"],
   "private_key": "$(cat "$tmp/engine.key")", "mtu": $mtu,
   "peers": [{"address": "10.80.0.2", "port": 51820, "public_key": "$(cat "$tmp/server.pub")",
     "allowed_ips": ["10.9.0.0/24"]}]}],
 "route": {"final": "wg"}}
JSON
ip netns exec "$c" "$drv" engine "$tmp/config.json" >"$tmp/engine.log" 2>&1 & pids+=($!); engine_pid=$!
# Both paths answer once a one-byte download completes (the handshakes are done).
for _ in $(seq 200); do R "$drv" fetch 10.9.0.1 9001 1 1 >/dev/null 2>&1 && break; sleep 0.05; done
for _ in $(seq 200); do C "$drv" fetch 10.9.0.1 9001 1 1 1080 >/dev/null 2>&1 && break; sleep 0.05; done

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A mbps
measure() {  # name client-pid port bytes streams [in-namespace-command...]
  local name=$1 pid=$2 port=$3 n=$4 streams=$5 before after out
  shift 5
  before=$(ticks "$pid")
  out=$(timeout 120 "$@" "$drv" "${verb:-fetch}" 10.9.0.1 "$port" "$n" "$streams" ${socks:+"$socks"}) ||
    { echo "$name: download did not complete"; mbps[$name]=0; return; }
  after=$(ticks "$pid")
  mbps[$name]=$(awk -v s="${out%% *}" -v b="${out##* }" 'BEGIN{printf "%.1f", b / s / 1048576}')
  awk -v n="$name" -v m="${mbps[$name]}" -v c=$((after - before)) -v hz="$hz" -v mib=$((bytes / 1048576)) \
    'BEGIN{printf "%-14s %8.1f MiB/s  client CPU %.2f s (%.2f ms/MiB)\n", n, m, c / hz, 1000 * c / hz / mib}'
}
echo "$((bytes / 1048576)) MiB download through WireGuard (MTU $mtu)"
socks=1080 measure engine-1 "$engine_pid" 9000 "$bytes" 1 ip netns exec "$c"
socks= measure reference-1 "$ref_pid" 9000 "$bytes" 1 ip netns exec "$r"
socks=1080 measure engine-8 "$engine_pid" 9001 "$per8" 8 ip netns exec "$c"
socks= measure reference-8 "$ref_pid" 9001 "$per8" 8 ip netns exec "$r"
verb=push socks=1080 measure engine-up-1 "$engine_pid" 9002 "$bytes" 1 ip netns exec "$c"
verb=push socks= measure reference-up-1 "$ref_pid" 9002 "$bytes" 1 ip netns exec "$r"
verb=push socks=1080 measure engine-up-8 "$engine_pid" 9002 "$per8" 8 ip netns exec "$c"
verb=push socks= measure reference-up-8 "$ref_pid" 9002 "$per8" 8 ip netns exec "$r"
ratios() {  # label name
  awk -v l="$1" -v a="${mbps[$2-1]}" -v b="${mbps[reference-1]}" -v c="${mbps[$2-8]}" -v d="${mbps[reference-8]}" \
    -v e="${mbps[$2-up-1]}" -v f="${mbps[reference-up-1]}" -v g="${mbps[$2-up-8]}" -v h="${mbps[reference-up-8]}" \
    'BEGIN{printf "ratio %s/wireguard-go: download %.2f (1 stream), %.2f (8 streams); upload %.2f (1 stream), %.2f (8 streams); goal >= 0.90, uploads >= 1.00\n", l, b ? a / b : 0, d ? c / d : 0, f ? e / f : 0, h ? g / h : 0}'
}
ratios engine engine

# The outbound form, with the same key and address: the endpoint's instance goes first.
kill "$engine_pid"; wait "$engine_pid" 2>/dev/null || true
cat >"$tmp/outbound.json" <<JSON
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 1080}],
 "outbounds": [{"type": "wireguard", "tag": "wg", "name": "WARP", "detour": "out",
   "address": ["10.9.0.2/32"], "private_key": "$(cat "$tmp/engine.key")", "mtu": $mtu,
   "peers": [{"address": "10.80.0.2", "port": 51820, "public_key": "$(cat "$tmp/server.pub")",
     "reserved": [0, 0, 0]}]},
   {"type": "direct", "tag": "out"}],
 "route": {"final": "wg"}}
JSON
ip netns exec "$c" "$drv" engine "$tmp/outbound.json" >"$tmp/outbound.log" 2>&1 & pids+=($!); engine_pid=$!
for _ in $(seq 200); do C "$drv" fetch 10.9.0.1 9001 1 1 1080 >/dev/null 2>&1 && break; sleep 0.05; done
socks=1080 measure outbound-1 "$engine_pid" 9000 "$bytes" 1 ip netns exec "$c"
socks=1080 measure outbound-8 "$engine_pid" 9001 "$per8" 8 ip netns exec "$c"
verb=push socks=1080 measure outbound-up-1 "$engine_pid" 9002 "$bytes" 1 ip netns exec "$c"
verb=push socks=1080 measure outbound-up-8 "$engine_pid" 9002 "$per8" 8 ip netns exec "$c"
ratios "outbound form" outbound
