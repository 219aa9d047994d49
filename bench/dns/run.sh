#!/usr/bin/env bash
# Whole-process DNS comparison: queries per second against Debian's dnsmasq on loopback asked
# (a) directly, (b) through the engine's dns-in (a direct inbound whose queries hijack-dns
# hands to the DNS router) with its answer cache off, so every query is forwarded, and (c) the
# same with the cache on. Prints the figures and the ratios to the direct path.
#   bench/dns/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tools=$build/bench-tools
for t in engine_run dns_qps; do
  [ -x "$tools/$t" ] || { echo "dns bench: $tools/$t not built (cmake --build $build --target $t)"; exit 0; }
done
command -v dnsmasq >/dev/null || [ -x /usr/sbin/dnsmasq ] || { echo "dns bench: dnsmasq missing (scripts/install-deps)"; exit 0; }
dnsmasq_bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
# Ready when one query is answered (at most 10 s).
wait_dns() {
  for _ in $(seq 100); do
    timeout 2 "$tools/dns_qps" "$1" 1 1 1 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "dns bench: nothing answers on port $1"; exit 1
}

up=$(free_port); plain=$(free_port); cached=$(free_port)
# Local answers with a TTL, so the engine's cache can keep them.
"$dnsmasq_bin" --no-daemon --port="$up" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
  --no-hosts --cache-size=10000 --local-ttl=300 --address=/bench.test/127.0.0.1 -C /dev/null --pid-file= --user= \
  >/dev/null 2>&1 & pids+=($!)
for mode in plain cached; do
  port=${!mode}
  disable=$([ "$mode" = plain ] && echo true || echo false)
  cat > "$work/$mode.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": $port}],
 "outbounds": [{"type": "direct", "tag": "direct"}],
 "dns": {"servers": [{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": $up}],
         "disable_cache": $disable},
 "route": {"rules": [{"inbound": ["dns-in"], "action": "hijack-dns"}], "final": "direct"}}
JSON
  "$tools/engine_run" "$work/$mode.json" & pids+=($!)
done
wait_dns "$up"; wait_dns "$plain"; wait_dns "$cached"

count=${DNS_BENCH_QUERIES:-100000}
window=64
names=1000
# Best of three runs each: "qps answered lost".
best() {
  local top=0 line qps
  for _ in 1 2 3; do
    line=$(timeout 120 "$tools/dns_qps" "$1" "$count" "$window" "$names" || true)
    qps=${line%% *}
    [ -n "$qps" ] && [ "$qps" -gt "$top" ] && top=$qps
  done
  echo "$top"
}
a=$(best "$up")
b=$(best "$plain")
c=$(best "$cached")

python3 - "$a" "$b" "$c" "$count" "$window" <<'PY'
import sys
a, b, c = (int(x) for x in sys.argv[1:4])
count, window = sys.argv[4:6]
print(f"{count} A queries, {window} in flight, best of three")
print(f"dnsmasq directly            {a:9d} queries/s")
print(f"engine dns-in, no cache     {b:9d} queries/s   ratio to direct {b / a if a else 0:5.2f}")
print(f"engine dns-in, cache on     {c:9d} queries/s   ratio to direct {c / a if a else 0:5.2f}")
PY
