#!/usr/bin/env bash
# Peak memory of `corecli run` on a large subscription: 100,000 shadowsocks servers (random
# passwords and ports, addresses in the loopback range: the app's probes of them stay on this
# machine) behind a selector as an engine JSON document, run until the
# engine has started and then interrupted. Prints the run's peak resident memory, that of `corecli --version` (the
# program's own floor) and the growth over the floor as a multiple of the document's size.
# Then the app's connect of the same profile (bench/app's tools: the app's connection layer over
# the real core in one process), once without a window (its peak resident memory once
# connected) and once with the home page drawn (the time until the page shows the connection,
# the peak and the resident memory then, and the longest the main loop was kept from drawing).
#   bench/run/run.sh BUILD_DIR        (RUN_BENCH_SERVERS changes the count)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
corecli=$build/corecli
[ -x "$corecli" ] || { echo "run bench: $corecli not built"; exit 0; }
[ -x /usr/bin/time ] || { echo "run bench: /usr/bin/time missing (package time)"; exit 0; }
count=${RUN_BENCH_SERVERS:-100000}

bench="run bench"
source "$(dirname "${BASH_SOURCE[0]}")/../app/helpers.sh"

# The profile, and options whose every port is a free loopback one and whose DNS servers are
# local, so the run reaches no other machine.
python3 - "$work" "$count" <<'PY'
import json, secrets, socket, sys
work, count = sys.argv[1], int(sys.argv[2])
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
servers = []
for i in range(count):
    servers.append({"type": "shadowsocks", "tag": f"server-{i}-{secrets.token_hex(3)}",
                    "server": f"127.{1 + (i >> 16 & 127)}.{i >> 8 & 255}.{i & 255}",
                    "server_port": 1024 + secrets.randbelow(60000), "method": "aes-256-gcm",
                    "password": secrets.token_urlsafe(16)})
# As subscriptions list them: the servers behind one selector.
selector = {"type": "selector", "tag": "select", "outbounds": [s["tag"] for s in servers]}
with open(f"{work}/servers.json", "w") as f:
    json.dump({"outbounds": [selector] + servers, "route": {"final": "select"}}, f)
dns = f"udp://127.0.0.1:{free_port()}"
with open(f"{work}/settings.json", "w") as f:
    json.dump({"log-level": "warn", "region": "other", "mixed-port": free_port(),
               "local-dns-port": free_port(), "tproxy-port": free_port(),
               "remote-dns-address": dns, "direct-dns-address": dns,
               "connection-test-url": f"http://127.0.0.1:{free_port()}/generate_204"}, f)
with open(f"{work}/api-port", "w") as f:
    f.write(str(free_port()))
PY

floor=$(/usr/bin/time -f %M "$corecli" --version 2>&1 >/dev/null | tail -1)
echo "corecli --version: $((floor / 1024)) MiB peak"
size=$(stat -c %s "$work/servers.json")
start=$(date +%s%N)
(cd "$work" && exec /usr/bin/time -f %M -o "$work/peak" "$corecli" run -c servers.json \
  -d settings.json --api-port "$(cat api-port)" >"$work/out.txt" 2>"$work/err.txt") &
timer=$!
for _ in $(seq 1 1200); do
  grep -q "Waiting for CTRL+C to stop" "$work/out.txt" 2>/dev/null && break
  kill -0 "$timer" 2>/dev/null || break
  sleep 0.5
done
started=$(( ($(date +%s%N) - start) / 1000000 ))
if ! grep -q "Waiting for CTRL+C to stop" "$work/out.txt"; then
  echo "run bench: the run did not start"; tail -5 "$work/err.txt"; kill "$timer" 2>/dev/null
  exit 1
fi
# The run is the child of /usr/bin/time; it alone gets the interrupt.
kill -INT "$(pgrep -P "$timer" -x corecli)"
wait "$timer" || true
peak=$(tail -1 "$work/peak")
awk -v n="$count" -v s="$size" -v p="$peak" -v f="$floor" -v t="$started" 'BEGIN {
  printf "run: %d servers, %.1f MiB document, %.0f MiB peak, started in %.1f s; growth over the floor %.1fx the document\n",
    n, s / 1048576, p / 1024, t / 1000, (p - f) * 1024 / s }'

tool=$build/bench-tools/app_idle
[ -x "$tool" ] || { echo "app connect: $tool not built (cmake --build $build --target app_idle)"; exit 0; }
app=
for _ in 1 2 3; do
  rm -rf "$work/app"
  start=$(date +%s%N)
  if app=$(timeout 900 "$tool" connect "$work/app" "$work/servers.json" "$(free_block)" \
      2>"$work/app.txt"); then
    break
  fi
  app=
  grep -q "Address already in use" "$work/app.txt" || break
done
if [ -z "$app" ]; then
  echo "app connect bench: the connection did not come up"; tail -5 "$work/app.txt"
  exit 1
fi
connected=$(( ($(date +%s%N) - start) / 1000000 ))
appPeak=$(printf '%s\n' "$app" | sed -n 's/^peak_kib=//p' | tail -1)
awk -v n="$count" -v p="$appPeak" -v t="$connected" 'BEGIN {
  printf "app connect: %d servers, %.0f MiB peak, connected and disconnected in %.1f s\n",
    n, p / 1024, t / 1000 }'

pages=$build/bench-tools/reconnect_cycles
[ -x "$pages" ] || { echo "app connect with the home page: $pages not built"; exit 0; }
display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}
shown=
for _ in 1 2 3; do
  rm -rf "$work/pages"
  if shown=$(NO_AT_BRIDGE=1 display timeout 900 "$pages" connect "$work/pages" "$work/servers.json" \
      "$(free_block)" 2>"$work/pages.txt" | grep -a '^connect_ms=' | tail -n 1) && [ -n "$shown" ]; then
    break
  fi
  shown=
  grep -q "Address already in use" "$work/pages.txt" || break
done
if [ -z "$shown" ]; then
  echo "app connect with the home page: the connection did not come up"; tail -5 "$work/pages.txt"
  exit 1
fi
printf '%s\n' "$shown" | awk -v n="$count" '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "app connect, home page shown: %d servers, connected in %.1f s, %.0f MiB peak, %.0f MiB connected, main loop held at most %d ms\n",
    n, v["connect_ms"] / 1000, v["peak_kib"] / 1024, v["connected_kib"] / 1024, v["stall_ms"] }'
