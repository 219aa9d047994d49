#!/usr/bin/env bash
# TCP download from a server namespace into a client namespace, in one run:
#   1. direct: the client's plain connection over the veth pair, no engine;
#   2. tun: the same connection captured by the engine's TUN inbound (auto_route) and carried
#      by its direct outbound.
# Once with one stream and once with 64 parallel streams; prints each throughput and the ratio
# tun/direct. Then one stream again with 1 % and 5 % random loss each way on the leg the client's
# kernel TCP talks over (the veth for direct, the TUN device for tun: there the engine's own TCP
# recovers the losses), by nftables' `numgen random`. Needs root (network namespaces); skipped
# otherwise. Usage: run.sh BUILD_DIR (TUN_BENCH_MIB sets the download size, 256 MiB;
# TUN_BENCH_LOSS_MIB that of the lossy runs, 128 MiB; TUN_BENCH_MTU the device's MTU, 9000).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
drv="$build/bench-tools/tun_bench_driver"
[ -x "$drv" ] || { echo "tun: $drv not built"; exit 1; }
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/net/tun ]; then echo "tun: needs root and /dev/net/tun, skipped"; exit 0; fi
id=$$
c=vexbc$id; s=vexbs$id; veth=vb$((id % 100000))
tmp=$(mktemp -d)
# shellcheck source=../tun/namespaces.sh
. "$(dirname "$0")/../tun/namespaces.sh"

bytes=$((${TUN_BENCH_MIB:-256} * 1024 * 1024))
lossBytes=$((${TUN_BENCH_LOSS_MIB:-128} * 1024 * 1024))
per64=$((bytes / 64))
# Started without the helper functions so that $! is the program itself.
ip netns exec "$s" "$drv" source 10.79.0.1 9000 "$bytes" >/dev/null 2>&1 & pids+=($!)
ip netns exec "$s" "$drv" source 10.79.0.1 9001 "$per64" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 200); do C "$drv" fetch 10.79.0.1 9001 1 1 >/dev/null 2>&1 && break; sleep 0.05; done

declare -A mbps
measure() {  # name port bytes streams
  local out
  out=$(C timeout 120 "$drv" fetch 10.79.0.1 "$2" "$3" "$4") || { echo "$1: download did not complete"; mbps[$1]=0; return; }
  mbps[$1]=$(awk -v s="${out%% *}" -v b="${out##* }" 'BEGIN{printf "%.1f", b / s / 1048576}')
  echo "$1: ${mbps[$1]} MiB/s"
}
# Random loss of `percent` of the packets each way through `interface` of the client (0: none).
lossy() {  # interface percent
  C nft delete table inet vexbloss 2>/dev/null || true
  [ "$2" -gt 0 ] || return 0
  C nft add table inet vexbloss
  C nft add chain inet vexbloss out '{ type filter hook postrouting priority 0; }'
  C nft add chain inet vexbloss in '{ type filter hook prerouting priority 0; }'
  C nft add rule inet vexbloss out oifname "$1" numgen random mod 100 '<' "$2" drop
  C nft add rule inet vexbloss in iifname "$1" numgen random mod 100 '<' "$2" drop
}
measure direct-1 9000 "$bytes" 1
measure direct-64 9001 "$per64" 64
for loss in 1 5; do
  lossy "${veth}a" "$loss"; measure "direct-loss$loss" 9000 "$lossBytes" 1
done
lossy "${veth}a" 0

cat >"$tmp/config.json" <<JSON
{"log": {"level": "error"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "vbtun", "address": ["172.19.0.1/28"],
   "mtu": ${TUN_BENCH_MTU:-9000}, "auto_route": true, "stack": "gvisor"}],
 "outbounds": [{"type": "direct", "tag": "direct"}],
 "route": {"final": "direct"}}
JSON
ip netns exec "$c" "$drv" engine "$tmp/config.json" & pids+=($!)
for _ in $(seq 200); do C ip route show table 2022 2>/dev/null | grep -q vbtun && break; sleep 0.05; done
measure tun-1 9000 "$bytes" 1
measure tun-64 9001 "$per64" 64
for loss in 1 5; do
  lossy vbtun "$loss"; measure "tun-loss$loss" 9000 "$lossBytes" 1
done
lossy vbtun 0
awk -v a="${mbps[tun-1]}" -v b="${mbps[direct-1]}" -v c="${mbps[tun-64]}" -v d="${mbps[direct-64]}" \
  'BEGIN{printf "ratio tun/direct: %.2f (1 stream), %.2f (64 streams); goal >= 0.70\n", b ? a / b : 0, d ? c / d : 0}'
awk -v a="${mbps[tun-loss1]}" -v b="${mbps[direct-loss1]}" -v c="${mbps[tun-loss5]}" -v d="${mbps[direct-loss5]}" \
  'BEGIN{printf "ratio tun/direct with loss: %.2f (1 %%), %.2f (5 %%); goal >= 0.50\n", b ? a / b : 0, d ? c / d : 0}'
