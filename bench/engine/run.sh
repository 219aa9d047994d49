#!/usr/bin/env bash
# Whole-process comparison of the engine's mixed inbound with the direct path and with
# Debian's microsocks: a 256 MiB download from a local HTTP server (a) directly, (b) through the
# engine (mixed inbound, direct outbound), (c) through microsocks; and the time to open 1,000
# connections each way. Prints the figures and the ratios.
#   bench/engine/run.sh BUILD_DIR [ROUNDS]
# Every peer and every client runs under timeout(1), and the peers are stopped on any exit, so a
# stuck step fails the run within minutes instead of hanging it.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
tools=$build/bench-tools
for t in engine_run engine_conn_open; do
  [ -x "$tools/$t" ] || { echo "engine bench: $tools/$t not built (cmake --build $build --target $t)"; exit 0; }
done
command -v microsocks >/dev/null || { echo "engine bench: microsocks missing (scripts/install-deps)"; exit 0; }

peer_limit=900   # seconds a peer may live at most, whatever happens to this script
client_limit=60  # seconds one download or one batch of connections may take

work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # Give the peers a moment to stop on their own, then force them.
  for _ in $(seq 50); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  # A KILL does not pass through timeout(1): force its child first, by the child's own id.
  for p in "${pids[@]}"; do
    kill -0 "$p" 2>/dev/null || continue
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do kill -KILL "$c" 2>/dev/null || true; done
    kill -KILL "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "engine bench: $*" >&2
  [ -s "$work/engine.log" ] && { echo "engine log (last lines):" >&2; tail -n 20 "$work/engine.log" >&2; }
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 200); do
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "$2 never opened port $1"
}
# Starts a peer in the background under its own time limit and remembers it for cleanup.
peer() { timeout -k 5 "$peer_limit" "$@" & pids+=($!); }

head -c $((256 * 1024 * 1024)) /dev/zero > "$work/blob"
http_port=$(free_port); engine_port=$(free_port); socks_port=$(free_port)
peer python3 -m http.server --bind 127.0.0.1 --directory "$work" "$http_port" >/dev/null 2>&1
cat > "$work/engine.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $engine_port}],
 "outbounds": [{"type": "direct", "tag": "direct"}]}
JSON
peer "$tools/engine_run" "$work/engine.json" 2>"$work/engine.log"
peer microsocks -i 127.0.0.1 -p "$socks_port" >/dev/null 2>&1
wait_port "$http_port" "the HTTP server"
wait_port "$engine_port" "the engine"
wait_port "$socks_port" "microsocks"

url="http://127.0.0.1:$http_port/blob"
size=$((256 * 1024 * 1024))
# Bytes per second of one download; fails the run when it times out or comes short.
download() {
  local out
  out=$(timeout -k 5 "$client_limit" curl -sS --max-time "$client_limit" --noproxy '' \
        -o /dev/null -w '%{size_download} %{speed_download}' "$@" "$url") ||
    fail "download ${*:-direct} failed"
  local got=${out%% *} speed=${out##* }
  [ "$got" -eq "$size" ] || fail "download ${*:-direct} got $got of $size bytes"
  echo "${speed%.*}"
}
connect_ms() {
  timeout -k 5 "$client_limit" "$tools/engine_conn_open" 1000 "$@" || fail "1000 connections ${*:-direct} failed"
}

# The three ways take turns, so a passing load on the machine hits them alike. Best of ROUNDS:
# the highest speed and the shortest connection time of each way.
best_a=0 best_b=0 best_c=0 ca= cb= cc=
min() { python3 -c 'import sys; v=[float(x) for x in sys.argv[1:] if x]; print(min(v))' "$@"; }
for ((r = 1; r <= rounds; r++)); do
  s=$(download); [ "$s" -gt "$best_a" ] && best_a=$s
  s=$(download --socks5-hostname "127.0.0.1:$engine_port"); [ "$s" -gt "$best_b" ] && best_b=$s
  s=$(download --socks5-hostname "127.0.0.1:$socks_port"); [ "$s" -gt "$best_c" ] && best_c=$s
  ca=$(min $ca "$(connect_ms)")
  cb=$(min $cb "$(connect_ms "$engine_port")")
  cc=$(min $cc "$(connect_ms "$socks_port")")
done

python3 - "$best_a" "$best_b" "$best_c" "$ca" "$cb" "$cc" <<'PY'
import sys
a, b, c = (int(x) for x in sys.argv[1:4])
ca, cb, cc = (float(x) for x in sys.argv[4:7])
mib = lambda v: v / (1024 * 1024)
print(f"256 MiB download   direct {mib(a):8.1f} MiB/s   engine {mib(b):8.1f} MiB/s   microsocks {mib(c):8.1f} MiB/s")
print(f"1000 connections   direct {ca:8.1f} ms      engine {cb:8.1f} ms      microsocks {cc:8.1f} ms")
print(f"throughput engine/direct       {b / a:5.2f}  (goal >= 0.90)")
print(f"throughput engine/microsocks   {b / c:5.2f}")
print(f"connect time engine/microsocks {cb / cc:5.2f}  (goal <= 1.00)")
PY
