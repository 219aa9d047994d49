#!/usr/bin/env bash
# Whole-process DNS comparison: queries per second against Debian's dnsmasq on loopback (the
# upstream, answering from its own table) asked (a) directly, (b) through the engine's dns-in (a
# direct inbound whose queries hijack-dns hands to the DNS router) with its answer cache off, so
# every query is forwarded, (c) the same with the cache on, and (d) through a second dnsmasq that
# forwards to the same upstream with its cache off: the peer of (b), a forwarder doing the same
# work. Prints the figures, the ratios to the direct path and the forwarding engine's over the
# forwarding dnsmasq's, min / median / max over interleaved rounds.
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

up=$(free_port); plain=$(free_port); cached=$(free_port); forwarder=$(free_port)
# Local answers with a TTL, so the engine's cache can keep them.
"$dnsmasq_bin" --no-daemon --port="$up" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
  --no-hosts --cache-size=10000 --local-ttl=300 --address=/bench.test/127.0.0.1 -C /dev/null --pid-file= --user= \
  >/dev/null 2>&1 & pids+=($!)
"$dnsmasq_bin" --no-daemon --port="$forwarder" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
  --no-hosts --cache-size=0 --server="127.0.0.1#$up" -C /dev/null --pid-file= --user= \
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
wait_dns "$up"; wait_dns "$plain"; wait_dns "$cached"; wait_dns "$forwarder"

count=${DNS_BENCH_QUERIES:-100000}
window=64
names=1000
rounds=${DNS_BENCH_ROUNDS:-5}
qps() {
  local line
  line=$(timeout 120 "$tools/dns_qps" "$1" "$count" "$window" "$names" || true)
  echo "${line%% *}"
}
# The ways take turns within each round; each round prints "direct forwarding cached dnsmasq".
for ((r = 1; r <= rounds; r++)); do
  echo "$(qps "$up") $(qps "$plain") $(qps "$cached") $(qps "$forwarder")"
done >"$work/rounds"

python3 - "$work/rounds" "$count" "$window" <<'PY'
import statistics, sys
rows = [[int(x or 0) for x in line.split()] for line in open(sys.argv[1]) if line.strip()]
count, window = sys.argv[2:4]
def mmm(values):
    v = sorted(values)
    return f"{v[0]:6.2f} / {statistics.median(v):6.2f} / {v[-1]:6.2f}"
def ratio(i, j):
    return [r[i] / r[j] if r[j] else 0.0 for r in rows]
print(f"{count} A queries, {window} in flight, min / median / max of {len(rows)} interleaved rounds")
for i, name in enumerate(["dnsmasq directly", "engine dns-in, no cache", "engine dns-in, cache on",
                          "dnsmasq forwarding, no cache"]):
    v = sorted(r[i] for r in rows)
    print(f"  {name:30s} {v[0]:9d} / {int(statistics.median(v)):9d} / {v[-1]:9d} queries/s")
print(f"  engine no cache / direct       {mmm(ratio(1, 0))}")
print(f"  engine cache on / direct       {mmm(ratio(2, 0))}")
print(f"  engine no cache / forwarding dnsmasq  {mmm(ratio(1, 3))}  (goal: median >= 1.00)")
PY
