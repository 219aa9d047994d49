#!/usr/bin/env bash
# Resident memory per idle connection: COUNT connections through the engine's mixed inbound
# (SOCKS5 CONNECT, direct outbound; normal and memory-limit mode, and the memory-limit mode with a
# sniffing route rule, whose client streams are not plain sockets) and through haproxy in TCP mode
# (a plain relay), each connection passing one byte each way and then left without traffic, to
# one loopback byte server (engine_relay_load serve). A figure is (RSS with them open - RSS of the
# fresh process before the first round) / COUNT, in KiB: a process keeps what it once grew to
# (its allocator's free lists, haproxy's pools), so a later round measures the peak it reaches
# again, not what it adds on top. The ways take turns within a round, and the engine's over
# haproxy's is printed as min / median / max over the rounds.
#   bench/engine/idle_memory.sh BUILD_DIR [ROUNDS] [COUNT]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
count=${3:-5000}
tools=$build/bench-tools
for t in engine_run engine_relay_load; do
  [ -x "$tools/$t" ] || { echo "idle memory: $tools/$t not built (cmake --build $build --target $t)"; exit 0; }
done
command -v haproxy >/dev/null || { echo "idle memory: haproxy missing (scripts/install-deps bench)"; exit 0; }
ulimit -Sn "$(ulimit -Hn)"
# Two descriptors per connection in a relay, and room for its own.
if [ $((2 * count + 500)) -gt "$(ulimit -Hn)" ]; then
  count=$((($(ulimit -Hn) - 500) / 2))
  echo "idle memory: the descriptor limit leaves room for $count connections"
fi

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
fail() { echo "idle memory: $*" >&2; exit 1; }
peer_limit=1800
source "$(dirname "${BASH_SOURCE[0]}")/peers.sh"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

cpus=${BENCH_CPUS:-0-5}
server_port=$(free_port); normal_port=$(free_port); limited_port=$(free_port); ha_port=$(free_port)
sniffing_port=$(free_port)
peer "$tools/engine_relay_load" serve "$server_port" 2
for way in normal limited sniffing; do
  port=${way}_port
  route='{}'
  [ $way = sniffing ] && route='{"rules": [{"action": "sniff"}]}'
  cat >"$work/engine-$way.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": ${!port}}],
 "outbounds": [{"type": "direct", "tag": "direct"}], "route": $route}
JSON
done
peer taskset -c "$cpus" "$tools/engine_run" "$work/engine-normal.json" 2>"$work/engine-normal.log"
normal_pid=$(child_of "${pids[-1]}")
peer taskset -c "$cpus" "$tools/engine_run" "$work/engine-limited.json" --memory-limit \
  2>"$work/engine-limited.log"
limited_pid=$(child_of "${pids[-1]}")
peer taskset -c "$cpus" "$tools/engine_run" "$work/engine-sniffing.json" --memory-limit \
  2>"$work/engine-sniffing.log"
sniffing_pid=$(child_of "${pids[-1]}")
cat >"$work/haproxy.cfg" <<CFG
global
  maxconn $((count + 1000))
  nbthread $(taskset -c "$cpus" nproc 2>/dev/null || echo 4)
defaults
  mode tcp
  maxconn $((count + 1000))
  option splice-request
  option splice-response
  timeout connect 10s
  timeout client 10m
  timeout server 10m
frontend idle
  bind 127.0.0.1:$ha_port
  default_backend bytes
backend bytes
  server s 127.0.0.1:$server_port
CFG
peer taskset -c "$cpus" haproxy -db -f "$work/haproxy.cfg"
ha_pid=$(child_of "${pids[-1]}")
for p in "$server_port:the byte server" "$normal_port:the engine" \
  "$limited_port:the memory-limit engine" "$sniffing_port:the sniffing engine" "$ha_port:haproxy"; do
  wait_port "${p%%:*}" "${p#*:}"
done

# KiB per connection of PID while COUNT idle connections pass through it (ARGS: the client's
# port arguments after the connection count).
per_conn() { # pid baseline args...
  local pid=$1 before=$2; shift 2
  local after fifo=$work/hold
  rm -f "$fifo"; mkfifo "$fifo"
  timeout -k 5 300 "$tools/engine_relay_load" idle "$count" "$@" <"$fifo" >"$work/idle.out" &
  local client=$!
  exec 4>"$fifo"  # holds the client's input open until the figure is taken
  for _ in $(seq 3000); do
    grep -q open "$work/idle.out" 2>/dev/null && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.05
  done
  grep -q open "$work/idle.out" || { exec 4>&-; wait "$client" || true; fail "$count idle connections $* failed"; }
  sleep 1  # lets the relays settle into their wait
  after=$(rss_kib "$pid")
  exec 4>&-
  wait "$client" || fail "the idle client $* failed"
  awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN {printf "%.2f", (a - b) / n}'
}

declare -A kib
add() { kib[$1]="${kib[$1]:-} $2"; }
stats() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {printf "%6.2f / %6.2f / %6.2f", v[1], v[int((NR+1)/2)], v[NR]}'; }
ha_base=$(rss_kib "$ha_pid"); normal_base=$(rss_kib "$normal_pid")
limited_base=$(rss_kib "$limited_pid"); sniffing_base=$(rss_kib "$sniffing_pid")
for ((r = 1; r <= rounds; r++)); do
  h=$(per_conn "$ha_pid" "$ha_base" "$ha_port")
  n=$(per_conn "$normal_pid" "$normal_base" "$server_port" "$normal_port")
  l=$(per_conn "$limited_pid" "$limited_base" "$server_port" "$limited_port")
  f=$(per_conn "$sniffing_pid" "$sniffing_base" "$server_port" "$sniffing_port")
  add haproxy "$h"; add normal "$n"; add limited "$l"; add sniffing "$f"
  add sniffing/ha "$(awk -v x="$f" -v y="$h" 'BEGIN {printf "%.3f", x / y}')"
  add normal/ha "$(awk -v x="$n" -v y="$h" 'BEGIN {printf "%.3f", x / y}')"
  add limited/ha "$(awk -v x="$l" -v y="$h" 'BEGIN {printf "%.3f", x / y}')"
done
echo "idle memory: $count idle connections, resident KiB per connection, min / median / max of $rounds interleaved rounds"
echo "  haproxy (TCP mode)                       $(stats "${kib[haproxy]}")"
echo "  engine, mixed inbound                    $(stats "${kib[normal]}")"
echo "  engine, mixed inbound, memory-limit mode $(stats "${kib[limited]}")"
echo "  engine/haproxy                           $(stats "${kib[normal/ha]}")  (goal: median <= 1.20)"
echo "  engine, memory-limit mode, sniffing      $(stats "${kib[sniffing]}")"
echo "  memory-limit engine/haproxy              $(stats "${kib[limited/ha]}")  (goal: median <= 1.20)"
echo "  sniffing memory-limit engine/haproxy     $(stats "${kib[sniffing/ha]}")  (goal: median <= 1.20)"
