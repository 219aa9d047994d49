#!/usr/bin/env bash
# Scale probe of `corecli run`'s mixed inbound (scale_probe.py does the work): 20,000 concurrent
# idle connections held while a new request is still served, the resident memory with them open
# and after they close, and 200 parallel downloads of 10 MiB each compared by SHA-256. The probe's
# own process and corecli each need room for two descriptors per idle connection: the limit is
# raised to 50,000 where the process may (CAP_SYS_RESOURCE); under a lower hard limit the probe
# holds what that limit leaves room for and says so.
#   bench/engine/scale_probe.sh BUILD_DIR [IDLE] [PARALLEL]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
idle=${2:-20000}
parallel=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
corecli=$build/corecli
[ -x "$corecli" ] || { echo "scale probe: $corecli not built"; exit 0; }
if ! ulimit -Hn 50000 2>/dev/null; then
  hard=$(ulimit -Hn)
  # What corecli's inbound accepts under that limit (two descriptors per connection beside its
  # reserve), less a margin.
  room=$(( (hard - 128 - hard / 16) / 2 - 300 ))
  if [ "$idle" -gt "$room" ]; then
    echo "scale probe: the hard descriptor limit is $hard and cannot be raised: $room idle connections instead of $idle"
    idle=$room
  fi
fi
ulimit -Sn "$(ulimit -Hn)"
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
mixed=$(free_port); dns=$(free_port); api=$(free_port)
echo '{"outbounds": [{"type": "direct", "tag": "direct"}]}' >"$work/config.json"
cat >"$work/settings.json" <<JSON
{"execute-config-as-is": true, "log-level": "warn", "mixed-port": $mixed, "local-dns-port": $dns}
JSON
(cd "$work" && exec timeout -k 5 900 "$corecli" run -c config.json -d settings.json --api-port "$api" \
  >"$work/corecli.out" 2>"$work/corecli.err") &
pid=$!
for _ in $(seq 400); do grep -q "Waiting for CTRL+C" "$work/corecli.out" 2>/dev/null && break; sleep 0.05; done
grep -q "Waiting for CTRL+C" "$work/corecli.out" || { echo "scale probe: corecli did not start"; cat "$work/corecli.err"; exit 1; }
engine_pid=$(ps -o pid= --ppid "$pid" | head -n 1 | tr -d ' ')
echo "scale probe: corecli run, mixed inbound on $mixed; load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
timeout -k 5 600 python3 "$here/scale_probe.py" "$mixed" "$engine_pid" --idle "$idle" --parallel "$parallel" || status=$?
grep -E "pausing accept|accept:" "$work/corecli.err" "$work/corecli.out" | head -n 3 | sed 's/^/  corecli log: /' || true
exit $status
