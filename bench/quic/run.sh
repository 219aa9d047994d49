#!/usr/bin/env bash
# A 16 MiB download through each client on one bad path: a network namespace of its own whose
# loopback (MTU 1500, one segment per packet) drops 1 % of the servers' packets at random, each
# way, and holds every one of them 40 ms (so 80 ms round trip), by nftables and vex-path-impairer:
#   1. SOCKS5 -> our mixed inbound -> Hysteria2           -> the engine's test server -> source
#   2. SOCKS5 -> our mixed inbound -> TUIC v5 (BBR)       -> the engine's test server -> source
#   3. SOCKS5 -> our mixed inbound -> VLESS over TLS (TCP) -> v2ray                    -> source
# The download is sent by the servers: the QUIC test servers with ngtcp2's default CUBIC, v2ray
# with the kernel's TCP. For each: wall time and throughput; then the QUIC protocols' speed over
# VLESS over TLS's. Needs root. Usage: run.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
drv="$build/bench-tools/protocols_bench_driver"
servers="$build/bench-tools/quic_bench_servers"
impairer="$build/vex-path-impairer"
for f in "$drv" "$servers" "$impairer"; do
  [ -x "$f" ] || { echo "quic: $f not built, skipped"; exit 0; }
done
[ "$(id -u)" = 0 ] || { echo "quic: needs root (a network namespace), skipped"; exit 0; }
for p in v2ray nft iptables openssl; do
  command -v "$p" >/dev/null || { echo "quic: $p not installed, skipped"; exit 0; }
done
bytes=$((16 * 1024 * 1024))
ns=vexqb$$
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
N() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
N ip link set lo up
N ip link set lo mtu 1500 gso_max_size 1500 gso_max_segs 1

port() { N python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    N bash -c "(echo >/dev/tcp/127.0.0.1/$1) 2>/dev/null" && return 0
    sleep 0.05
  done
  echo "quic: nothing listens on port $1"; exit 1
}
start() { N "$@" >"$tmp/log.$RANDOM" 2>&1 & pids+=($!); }
# Starts a server that prints its port first; the port is left in $served.
start_printing() {
  local out="$tmp/port.$RANDOM"
  N "$@" >"$out" 2>&1 & pids+=($!)
  for _ in $(seq 200); do
    served=$(head -n1 "$out" 2>/dev/null || true)
    [ -n "$served" ] && return 0
    sleep 0.05
  done
  echo "quic: $1 did not start: $(cat "$out")"; exit 1
}

name=bench.vexlane.test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name" \
  -addext "subjectAltName=DNS:$name" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
tls="{\"enabled\": true, \"server_name\": \"$name\", \"certificate_path\": \"$tmp/cert.pem\"}"
uuid=6a1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d

src=$(port); start "$drv" source "$src" "$bytes"; wait_port "$src"
start_printing "$servers" hysteria2 "$tmp/cert.pem" "$tmp/key.pem" bench-password; hy2=$served
start_printing "$servers" tuic "$tmp/cert.pem" "$tmp/key.pem" "$uuid" bench-password; tuic=$served
vl=$(port)
cat >"$tmp/v2ray.json" <<JSON
{"log": {"loglevel": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": $vl, "protocol": "vless",
  "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
  "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"certificates":
    [{"certificateFile": "$tmp/cert.pem", "keyFile": "$tmp/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
start v2ray -config "$tmp/v2ray.json"; wait_port "$vl"

# The bad path: loss by nftables, the delay by the impairer behind an NFQUEUE rule.
for p in "udp $hy2" "udp $tuic" "tcp $vl"; do
  set -- $p
  for side in dport sport; do
    N nft add table inet vexbench 2>/dev/null || true
    N nft add chain inet vexbench out "{ type filter hook output priority 0; }" 2>/dev/null || true
    N nft add rule inet vexbench out "$1" "$side" "$2" numgen random mod 100 "<" 1 drop
    N iptables -t mangle -A OUTPUT -p "$1" --"$side" "$2" -j NFQUEUE --queue-num 44 --queue-bypass
  done
done
N "$impairer" 44 40 0 0 0x7e57 7 >"$tmp/impair.out" 2>&1 & pids+=($!)
for _ in $(seq 200); do grep -q ready "$tmp/impair.out" && break; sleep 0.05; done

cat >"$tmp/hysteria2.json" <<JSON
{"type": "hysteria2", "tag": "hy2", "server": "127.0.0.1", "server_port": $hy2,
 "password": "bench-password", "tls": $tls}
JSON
cat >"$tmp/tuic.json" <<JSON
{"type": "tuic", "tag": "tuic", "server": "127.0.0.1", "server_port": $tuic, "uuid": "$uuid",
 "password": "bench-password", "congestion_control": "bbr", "tls": $tls}
JSON
cat >"$tmp/vless.json" <<JSON
{"type": "vless", "tag": "vl", "server": "127.0.0.1", "server_port": $vl, "uuid": "$uuid",
 "tls": $tls}
JSON
declare -A mixed
for p in hysteria2 tuic vless; do
  mixed[$p]=$(port); start "$drv" engine "${mixed[$p]}" "$tmp/$p.json"; wait_port "${mixed[$p]}"
done

declare -A secs
measure() {  # name protocol
  local out
  out=$(N "$drv" fetch "${mixed[$2]}" "$src" "$bytes")
  secs[$2]=${out%% *}
  awk -v n="$1" -v s="${secs[$2]}" -v mib=16 'BEGIN {
    printf "%-30s %7.2f s  %7.2f Mbit/s\n", n, s, mib * 8.388608 / s }'
}
echo "16 MiB download, 1 % loss and 40 ms each way (80 ms round trip)"
measure "ours -> hysteria2" hysteria2
measure "ours -> tuic (bbr)" tuic
measure "ours -> vless over tls" vless

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }'; }
echo "speed over vless over tls (above 1: faster)"
echo "  hysteria2: $(ratio "${secs[hysteria2]}" "${secs[vless]}")"
echo "  tuic:      $(ratio "${secs[tuic]}" "${secs[vless]}")"
