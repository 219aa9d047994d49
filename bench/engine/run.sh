#!/usr/bin/env bash
# Whole-process comparison of the engine's mixed inbound with the direct path and with
# Debian's microsocks: a 256 MiB download from a local HTTP server (a) directly, (b) through the
# engine (mixed inbound, direct outbound), (c) through microsocks; and the time to open 1,000
# connections each way. Prints the figures and the ratios.
#   bench/engine/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tools=$build/bench-tools
for t in engine_run engine_conn_open; do
  [ -x "$tools/$t" ] || { echo "engine bench: $tools/$t not built (cmake --build $build --target $t)"; exit 0; }
done
command -v microsocks >/dev/null || { echo "engine bench: microsocks missing (scripts/install-deps)"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened"; exit 1; }

head -c $((256 * 1024 * 1024)) /dev/zero > "$work/blob"
http_port=$(free_port); engine_port=$(free_port); socks_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work" "$http_port" >/dev/null 2>&1 & pids+=($!)
cat > "$work/engine.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $engine_port}],
 "outbounds": [{"type": "direct", "tag": "direct"}]}
JSON
"$tools/engine_run" "$work/engine.json" & pids+=($!)
microsocks -i 127.0.0.1 -p "$socks_port" >/dev/null 2>&1 & pids+=($!)
wait_port "$http_port"; wait_port "$engine_port"; wait_port "$socks_port"

url="http://127.0.0.1:$http_port/blob"
# Best of three runs, in bytes per second.
speed() {
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -sS --max-time 120 --noproxy '' -o /dev/null -w '%{speed_download}' "$@" "$url")
    s=${s%.*}
    [ "$s" -gt "$best" ] && best=$s
  done
  echo "$best"
}
a=$(speed)
b=$(speed --socks5-hostname "127.0.0.1:$engine_port")
c=$(speed --socks5-hostname "127.0.0.1:$socks_port")

ca=$("$tools/engine_conn_open" 1000)
cb=$("$tools/engine_conn_open" 1000 "$engine_port")
cc=$("$tools/engine_conn_open" 1000 "$socks_port")

python3 - "$a" "$b" "$c" "$ca" "$cb" "$cc" <<'PY'
import sys
a, b, c = (int(x) for x in sys.argv[1:4])
ca, cb, cc = (float(x) for x in sys.argv[4:7])
mib = lambda v: v / (1024 * 1024)
print(f"256 MiB download   direct {mib(a):8.1f} MiB/s   engine {mib(b):8.1f} MiB/s   microsocks {mib(c):8.1f} MiB/s")
print(f"1000 connections   direct {ca:8.1f} ms      engine {cb:8.1f} ms      microsocks {cc:8.1f} ms")
print(f"throughput engine/direct     {b / a:5.2f}  (goal >= 0.90)")
print(f"throughput engine/microsocks {b / c:5.2f}")
print(f"connect time engine/microsocks {cb / cc:5.2f}  (goal <= 1.00)")
PY
