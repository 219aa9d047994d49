#!/usr/bin/env bash
# Mixed transfers through the engine's TUN inbound on a lossy path, for a while: downloads and
# uploads of random payloads (sizes from one byte to 16 MiB, 1 to 16 at once), each compared by
# SHA-256 with the file it came from, from a client namespace (the engine's TUN inbound with
# auto_route, its direct outbound) to an HTTP peer in a server namespace. nftables drops packets at
# random on the TUN device, both ways. Prints the transfers and bytes moved, how many arrived with
# other bytes or not at all, and the engine's resident memory once warmed up (after the first tenth
# of the time), at the end and at its highest after warming up. Needs root, /dev/net/tun and nft; skipped otherwise. Usage: run.sh BUILD_DIR
# (SOAK_BENCH_SECONDS sets the time, 600; SOAK_BENCH_LOSS the loss in percent, 1; SOAK_BENCH_STACK
# the TUN stack, mixed).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
drv="$build/bench-tools/tun_bench_driver"
[ -x "$drv" ] || { echo "soak: $drv not built"; exit 1; }
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/net/tun ] || ! command -v nft >/dev/null; then
  echo "soak: needs root, /dev/net/tun and nft, skipped"; exit 0
fi
seconds=${SOAK_BENCH_SECONDS:-600}
loss=${SOAK_BENCH_LOSS:-1}
stack=${SOAK_BENCH_STACK:-mixed}
id=$$
c=vexsc$id; s=vexss$id; veth=vs$((id % 100000)); dev=vstun$((id % 100000))
tmp=$(mktemp -d)
# shellcheck source=../tun/namespaces.sh
. "$(dirname "$0")/../tun/namespaces.sh"

mkdir -p "$tmp/files"
sizes=(1 1460 16384 65537 262145 1048576 4194304 16777216)
for n in "${sizes[@]}"; do head -c "$n" /dev/urandom >"$tmp/files/p$n"; sha256sum "$tmp/files/p$n" | cut -d' ' -f1 >"$tmp/p$n.sha"; done
# Started without the helper functions so that $! is the program itself.
ip netns exec "$s" python3 "$root/engine/testing/integrity_peer.py" serve "$tmp/files" 8095 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 600); do C curl -s -o /dev/null http://10.79.0.1:8095/p1 && break; sleep 0.05; done

cat >"$tmp/config.json" <<JSON
{"log": {"level": "error"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "$dev", "address": ["172.19.0.1/28"],
   "auto_route": true, "stack": "$stack"}],
 "outbounds": [{"type": "direct", "tag": "direct"}],
 "route": {"final": "direct"}}
JSON
ip netns exec "$c" "$drv" engine "$tmp/config.json" & pids+=($!); engine_pid=$!
for _ in $(seq 600); do C ip route show table 2022 2>/dev/null | grep -q "$dev" && break; sleep 0.05; done
C nft add table inet vexsoak
C nft add chain inet vexsoak out '{ type filter hook output priority 0; }'
C nft add chain inet vexsoak in '{ type filter hook prerouting priority 0; }'
C nft add rule inet vexsoak out oifname "$dev" numgen random mod 100 '<' "$loss" drop
C nft add rule inet vexsoak in iifname "$dev" numgen random mod 100 '<' "$loss" drop

rss() { awk '/^VmRSS/ {print $2}' "/proc/$engine_pid/status"; }
# One round: STREAMS transfers of one payload at once, one way; counts what arrived otherwise.
transfers=0; moved=0; bad=0; round=0
one_round() {  # size streams upload
  local n=$1 k=$2 up=$3 i want got way=download running=()
  [ "$up" = 1 ] && way=upload
  want=$(cat "$tmp/p$n.sha")
  for i in $(seq "$k"); do
    if [ "$up" = 1 ]; then
      C curl -sS --noproxy '*' --max-time 300 -T "$tmp/files/p$n" "http://10.79.0.1:8095/p$n" >"$tmp/out.$i" 2>&1 &
    else
      (C curl -sS --noproxy '*' --max-time 300 "http://10.79.0.1:8095/p$n" | sha256sum | cut -d' ' -f1) >"$tmp/out.$i" 2>&1 &
    fi
    running+=($!)
  done
  wait "${running[@]}" || true
  for i in $(seq "$k"); do
    got=$(cat "$tmp/out.$i")
    transfers=$((transfers + 1))
    if [ "$got" = "$want" ]; then
      moved=$((moved + n))
    else
      bad=$((bad + 1))
      echo "soak: $way of $n bytes arrived as: $got"
    fi
  done
}
start=$(date +%s)
first_rss=0; peak_rss=0
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
  n=${sizes[$((RANDOM % ${#sizes[@]}))]}
  k=$((1 << (RANDOM % 5)))  # 1 to 16 at once
  [ "$n" -gt 4194304 ] && k=$((k > 2 ? 2 : k))
  one_round "$n" "$k" $((round % 2))
  round=$((round + 1))
  if [ $(($(date +%s) - start)) -ge $((seconds / 10)) ]; then
    now_rss=$(rss)
    [ "$first_rss" -eq 0 ] && first_rss=$now_rss
    [ "$now_rss" -gt "$peak_rss" ] && peak_rss=$now_rss
  fi
done
end_rss=$(rss)
elapsed=$(($(date +%s) - start))
echo "soak: $elapsed s, stack $stack, ${loss} % loss each way: $transfers transfers, $((moved / 1048576)) MiB whole, $bad corrupted or failed"
awk -v a="$first_rss" -v b="$end_rss" -v p="$peak_rss" \
  'BEGIN{printf "soak: engine memory %.1f MiB warmed up, %.1f MiB at the end (highest %.1f); end/warmed up %.2f\n", a / 1024, b / 1024, p / 1024, a ? b / a : 0}'
