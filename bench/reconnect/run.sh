#!/usr/bin/env bash
# Memory over many reconnects: the core alone (its C exports: start, stop) and the app's path (the
# connection repository over the real core, with the home page and the proxies page drawn in a
# window as they follow the connection), each CYCLES times (200 unless given) with a profile of a
# loopback shadowsocks node and SERVERS more nodes (300; never dialled). Printed for each: the
# resident memory after the warm-up (the first tenth of the cycles) and after the last cycle, and
# the growth between them; the goal is a growth below 10 %, and a way that misses it is marked.
#   bench/reconnect/run.sh BUILD_DIR [CYCLES] [SERVERS]
# Every process runs under timeout(1) and the peers are stopped on any exit.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cycles=${2:-200}
servers=${3:-300}
tool=$build/bench-tools/reconnect_cycles
[ -x "$tool" ] || { echo "reconnect bench: $tool not built (cmake --build $build --target reconnect_cycles)"; exit 0; }
command -v ss-server >/dev/null || { echo "reconnect bench: ss-server missing (scripts/install-deps)"; exit 0; }
warmup=$(( cycles / 10 > 0 ? cycles / 10 : 1 ))
limit=$(( cycles * 10 + 120 ))

work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A port with the five above it free (the options take them).
free_block() {
  python3 - <<'PY'
import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); base = s.getsockname()[1]; s.close()
    if base > 60000: continue
    held = []
    try:
        for p in range(base, base + 6):
            t = socket.socket(); t.bind(("127.0.0.1", p)); held.append(t)
        print(base); break
    except OSError:
        pass
    finally:
        for t in held: t.close()
PY
}
wait_port() {
  for _ in $(seq 200); do
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "reconnect bench: nothing listens on port $1" >&2
  exit 1
}
display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}

password=bench-loopback-secret
ss_port=$(free_block)
timeout $(( limit * 2 )) ss-server -s 127.0.0.1 -p "$ss_port" -k "$password" -m aes-128-gcm -t 30 \
  >"$work/ss.log" 2>&1 &
pids+=($!)
wait_port "$ss_port"

export NO_AT_BRIDGE=1
echo "$cycles reconnects, $servers servers besides the loopback node; resident memory after $warmup and after $cycles:"
for way in core app; do
  # The core's own log lines go to standard output; the figures are the last line.
  if ! out=$(display timeout $limit "$tool" "$way" "$work/$way" "$ss_port" "$password" \
      "$servers" "$cycles" "$warmup" 2>"$work/$way.err" | grep -a '^warm_kib=' | tail -n 1) ||
      [ -z "$out" ]; then
    echo "reconnect bench: the $way cycles failed"; tail -5 "$work/$way.err"
    exit 1
  fi
  growth=$(printf '%s\n' "$out" | sed -n 's/.*growth_percent=//p')
  mark=$(awk -v g="$growth" 'BEGIN { print (g < 10 ? "" : "  MISSED (goal: below 10 %)") }')
  label="app (connection repository and pages)"
  [ "$way" = core ] && label="core alone (start/stop exports)"
  printf '  %-40s %s%s\n' "$label" "$out" "$mark"
done
