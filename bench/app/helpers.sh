# Helpers of the benchmarks that run the app's code, sourced after `set -euo pipefail`. The sourcing
# script sets `bench` (the name its messages start with). Gives a work folder `work`, removed on
# any exit together with the processes in `pids`, and the functions below.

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

# A loopback port with the five above it free (the app's options take them). The machine's other
# programs may take one of them before the app binds it: callers that can, try a new block.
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

# Waits until 127.0.0.1:$1 accepts; ends the benchmark after about ten seconds.
wait_port() {
  for _ in $(seq 200); do
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench: nothing listens on port $1" >&2
  exit 1
}

# Runs its arguments on the display there is, or on a private Xvfb display.
display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}

# start_node LIMIT: the loopback shadowsocks node the benchmarks' profiles name, for at most LIMIT
# seconds, on `ss_port` (the first of a free block) with `password`.
start_node() {
  password=bench-loopback-secret
  ss_port=$(free_block)
  timeout "$1" ss-server -s 127.0.0.1 -p "$ss_port" -k "$password" -m aes-128-gcm -t 30 \
    >"$work/ss.log" 2>&1 &
  pids+=($!)
  wait_port "$ss_port"
}
