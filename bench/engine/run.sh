#!/usr/bin/env bash
# Whole-process comparison of the engine's plain relay (mixed inbound, SOCKS5 CONNECT, direct
# outbound) with the direct loopback path and with Debian's microsocks, all against one loopback
# byte server written for the purpose (engine_relay_load serve, several epoll loops), in the
# normal mode and in the memory-limit mode:
#   - downloads over 1, 8 and 64 parallel streams: bytes per second, and the engine's CPU time
#     per GiB;
#   - 1,000 connections opened one after another (SOCKS5 handshake, one byte each way, close);
#   - fifteen waves of 1,000 connections (100 at a time, 256 KiB each): the engine's resident
#     size after every wave, and the last against the first;
#   - the resident memory per idle connection against haproxy's (idle_memory.sh).
# Prints the figures and the ratios with their goals.
#   bench/engine/run.sh BUILD_DIR [ROUNDS]
# Every peer and every client runs under timeout(1), and the peers are stopped on any exit, so a
# stuck step fails the run within minutes instead of hanging it.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
tools=$build/bench-tools
for t in engine_run engine_conn_open engine_relay_load; do
  [ -x "$tools/$t" ] || { echo "engine bench: $tools/$t not built (cmake --build $build --target $t)"; exit 0; }
done
command -v microsocks >/dev/null || { echo "engine bench: microsocks missing (scripts/install-deps)"; exit 0; }

peer_limit=1800  # seconds a peer may live at most, whatever happens to this script
client_limit=120 # seconds one download or one batch of connections may take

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
  for log in "$work"/engine-*.log; do
    [ -s "$log" ] && { echo "$(basename "$log") (last lines):" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/peers.sh"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

server_port=$(free_port); normal_port=$(free_port); limited_port=$(free_port); socks_port=$(free_port)
peer "$tools/engine_relay_load" serve "$server_port" 4
engine_json() {
  cat > "$work/engine-$1.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $2}],
 "outbounds": [{"type": "direct", "tag": "direct"}]}
JSON
}
engine_json normal "$normal_port"
engine_json limited "$limited_port"
# The engines (and haproxy below) run on the same processors, BENCH_CPUS (0-5).
cpus=${BENCH_CPUS:-0-5}
peer taskset -c "$cpus" "$tools/engine_run" "$work/engine-normal.json" 2>"$work/engine-normal.log"
normal_pid=$(child_of "${pids[-1]}")
peer taskset -c "$cpus" "$tools/engine_run" "$work/engine-limited.json" --memory-limit 2>"$work/engine-limited.log"
limited_pid=$(child_of "${pids[-1]}")
peer microsocks -i 127.0.0.1 -p "$socks_port" >/dev/null 2>&1
wait_port "$server_port" "the byte server"
wait_port "$normal_port" "the engine"
wait_port "$limited_port" "the engine in the memory-limit mode"
wait_port "$socks_port" "microsocks"

gib=$((1 << 30))
# Bytes per second of STREAMS parallel downloads, TOTAL bytes in all, through PORT (empty: direct).
stream() {
  local streams=$1 total=$2 via=${3:-}
  timeout -k 5 "$client_limit" "$tools/engine_relay_load" stream "$streams" $((total / streams)) \
    "$server_port" $via || fail "$streams streams ${via:-direct} failed"
}
connect_ms() {
  local out
  out=$(timeout -k 5 "$client_limit" "$tools/engine_conn_open" 1000 "$@") || fail "1000 connections ${*:-direct} failed"
  echo "${out%% *}"
}

# The ways take turns, so a passing load on the machine hits them alike. Best of ROUNDS: the
# highest speed and the shortest connection time of each way; the engine's CPU per GiB is taken
# from its fastest single-stream round.
declare -A best cpu
keep_best() { # key value
  if [ -z "${best[$1]:-}" ] || [ "$2" -gt "${best[$1]}" ]; then best[$1]=$2; return 0; fi
  return 1
}
for ((r = 1; r <= rounds; r++)); do
  for n in 1 8 64; do
    total=$gib
    [ "$n" -gt 1 ] && total=$((2 * gib))
    keep_best "direct/$n" "$(stream "$n" "$total")" || true
    for way in normal limited; do
      pid=normal_pid port=normal_port
      [ $way = limited ] && pid=limited_pid port=limited_port
      before=$(ticks "${!pid}")
      s=$(stream "$n" "$total" "${!port}")
      after=$(ticks "${!pid}")
      if keep_best "$way/$n" "$s"; then
        cpu[$way/$n]=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v b="$total" \
          'BEGIN {printf "%.0f", 1000 * t / hz / (b / 2^30)}')
      fi
    done
    keep_best "microsocks/$n" "$(stream "$n" "$total" "$socks_port")" || true
  done
  c=$(connect_ms); [ -z "${conn_direct:-}" ] || c=$(awk -v a="$c" -v b="$conn_direct" 'BEGIN {print (a < b) ? a : b}'); conn_direct=$c
  c=$(connect_ms --socks "$normal_port"); [ -z "${conn_normal:-}" ] || c=$(awk -v a="$c" -v b="$conn_normal" 'BEGIN {print (a < b) ? a : b}'); conn_normal=$c
  c=$(connect_ms --socks "$limited_port"); [ -z "${conn_limited:-}" ] || c=$(awk -v a="$c" -v b="$conn_limited" 'BEGIN {print (a < b) ? a : b}'); conn_limited=$c
  c=$(connect_ms --socks "$socks_port"); [ -z "${conn_socks:-}" ] || c=$(awk -v a="$c" -v b="$conn_socks" 'BEGIN {print (a < b) ? a : b}'); conn_socks=$c
done

mib() { awk -v v="$1" 'BEGIN {printf "%8.0f", v / 2^20}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%5.2f", a / b; else print "  n/a" }'; }
echo "download MiB/s (best of $rounds)   direct    engine  (CPU ms/GiB)  memory-limit  (CPU ms/GiB)  microsocks"
for n in 1 8 64; do
  printf "  %2d stream(s)               %s  %s  (%5s)      %s  (%5s)      %s\n" "$n" \
    "$(mib "${best[direct/$n]}")" "$(mib "${best[normal/$n]}")" "${cpu[normal/$n]}" \
    "$(mib "${best[limited/$n]}")" "${cpu[limited/$n]}" "$(mib "${best[microsocks/$n]}")"
done
printf "1000 connections ms   direct %8.1f   engine %8.1f   memory-limit %8.1f   microsocks %8.1f\n" \
  "$conn_direct" "$conn_normal" "$conn_limited" "$conn_socks"
echo "ratios"
echo "  engine/direct, 1 stream                 $(ratio "${best[normal/1]}" "${best[direct/1]}")  (goal >= 0.95)"
echo "  engine/direct, 64 streams               $(ratio "${best[normal/64]}" "${best[direct/64]}")  (goal >= 0.90)"
echo "  connect time engine/microsocks          $(ratio "$conn_normal" "$conn_socks")  (goal <= 1.00)"
echo "  memory-limit/direct, 1 stream           $(ratio "${best[limited/1]}" "${best[direct/1]}")  (goal >= 0.80)"
for n in 1 8 64; do
  printf "  memory-limit/microsocks, %2d stream(s)  %s  (goal > 1.00)\n" "$n" "$(ratio "${best[limited/$n]}" "${best[microsocks/$n]}")"
done
echo "  connect time memory-limit/microsocks    $(ratio "$conn_limited" "$conn_socks")  (goal <= 1.00)"
echo "  CPU per GiB memory-limit/engine, 1 stream $(ratio "${cpu[limited/1]}" "${cpu[normal/1]}")"

# Churn: fifteen waves of 1,000 connections; the resident size must stay flat.
churn() { # name pid port
  local line="" first="" last=""
  for w in $(seq 15); do
    timeout -k 5 "$client_limit" "$tools/engine_relay_load" churn 1000 100 262144 "$server_port" "$3" \
      >/dev/null || fail "churn wave $w through the $1 engine failed"
    last=$(rss_mib "$2")
    [ -n "$first" ] || first=$last
    line="$line $last"
  done
  echo "  $1 RSS MiB after each wave:$line"
  echo "  $1 RSS last/first wave               $(ratio "$last" "$first")  (goal <= 1.20)"
}
echo "churn: 15 waves of 1000 connections (100 at a time, 256 KiB each)"
churn engine "$normal_pid" "$normal_port"
churn memory-limit "$limited_pid" "$limited_port"
for way in normal limited; do
  grep -E "pausing accept|refusing" "$work/engine-$way.log" | head -n 3 | sed "s/^/  $way engine log: /" || true
done

# Against haproxy in TCP mode with splice (a plain relay: no SOCKS handshake), on the same
# processors as the engine, rounds interleaved: each figure is the engine's over haproxy's within
# one round, printed as min/median/max over the rounds.
if command -v haproxy >/dev/null; then
  ha_port=$(free_port); ha_open_port=$(free_port); open_target=$(free_port)
  ha_threads=$(taskset -c "$cpus" nproc 2>/dev/null || echo 4)
  # Splicing both ways on every connection (splice-auto alone leaves loopback streams buffered),
  # through pipes of the engine's size, and room for far more connections than any step keeps
  # open at once (within the descriptors a 20,000 hard limit leaves: two per connection and a
  # pipe per four).
  cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 6000
  nbthread $ha_threads
  tune.pipesize 262144
defaults
  mode tcp
  maxconn 6000
  option splice-request
  option splice-response
  timeout connect 10s
  timeout client 2m
  timeout server 2m
frontend bulk
  bind 127.0.0.1:$ha_port
  default_backend bytes
backend bytes
  server s 127.0.0.1:$server_port
frontend opening
  bind 127.0.0.1:$ha_open_port
  default_backend opener
backend opener
  server s 127.0.0.1:$open_target
CFG
  peer taskset -c "$cpus" haproxy -db -f "$work/haproxy.cfg"
  ha_pid=$(child_of "${pids[-1]}")  # taskset runs haproxy in its own place
  wait_port "$ha_port" "haproxy"
  declare -A ha
  add() { ha[$1]="${ha[$1]:-} $2"; }
  stats() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {printf "%5.2f / %5.2f / %5.2f", v[1], v[int((NR+1)/2)], v[NR]}'; }
  for ((r_ = 1; r_ <= ${BENCH_HA_ROUNDS:-5}; r_++)); do
    for n in 1 8 64; do
      total=$gib; [ "$n" -gt 1 ] && total=$((2 * gib))
      b=$(ticks "$normal_pid"); e=$(stream "$n" "$total" "$normal_port"); a=$(ticks "$normal_pid")
      ecpu=$((a - b))
      b=$(ticks "$ha_pid")
      h=$(timeout -k 5 "$client_limit" "$tools/engine_relay_load" stream "$n" $((total / n)) "$ha_port") ||
        fail "$n streams through haproxy failed"
      a=$(ticks "$ha_pid")
      hcpu=$((a - b))
      add "speed/$n" "$(awk -v x="$e" -v y="$h" 'BEGIN {printf "%.3f", x / y}')"
      add "cpu/$n" "$(awk -v x="$ecpu" -v y="$hcpu" 'BEGIN {if (y > 0) printf "%.3f", x / y}')"
    done
    eo=$(timeout -k 5 "$client_limit" "$tools/engine_conn_open" 2000 --parallel 32 --bytes 1024 --socks "$normal_port") ||
      fail "parallel openings through the engine failed"
    ho=$(timeout -k 5 "$client_limit" "$tools/engine_conn_open" 2000 --parallel 32 --bytes 1024 \
      --relay "$ha_open_port" --target "$open_target") || fail "parallel openings through haproxy failed"
    read -r et ep50 ep99 <<<"$eo"; read -r ht hp50 hp99 <<<"$ho"
    add open "$(awk -v x="$et" -v y="$ht" 'BEGIN {printf "%.3f", x / y}')"
    add open50 "$(awk -v x="$ep50" -v y="$hp50" 'BEGIN {printf "%.3f", x / y}')"
    add open99 "$(awk -v x="$ep99" -v y="$hp99" 'BEGIN {printf "%.3f", x / y}')"
    eo=$(timeout -k 5 "$client_limit" "$tools/engine_conn_open" 2000 --bytes 1024 --socks "$normal_port") ||
      fail "openings through the engine failed"
    ho=$(timeout -k 5 "$client_limit" "$tools/engine_conn_open" 2000 --bytes 1024 \
      --relay "$ha_open_port" --target "$open_target") || fail "openings through haproxy failed"
    add open1 "$(awk -v x="${eo%% *}" -v y="${ho%% *}" 'BEGIN {printf "%.3f", x / y}')"
    # The two modes take turns at going first: the step before them leaves the machine (sockets
    # in TIME_WAIT, the byte server's caches) the same for neither.
    if ((r_ % 2)); then
      ls=$(stream 1 "$gib" "$limited_port"); ns=$(stream 1 "$gib" "$normal_port")
    else
      ns=$(stream 1 "$gib" "$normal_port"); ls=$(stream 1 "$gib" "$limited_port")
    fi
    add limited "$(awk -v x="$ls" -v y="$ns" 'BEGIN {printf "%.3f", x / y}')"
  done
  echo "engine over haproxy (TCP mode, splice), processors $cpus, min / median / max of ${BENCH_HA_ROUNDS:-5} interleaved rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for n in 1 8 64; do
    printf "  throughput, %2d stream(s)                 %s  (goal: median >= 1.00)\n" "$n" "$(stats "${ha[speed/$n]}")"
    printf "  CPU per GiB, %2d stream(s)                %s  (goal <= 1.00 at 8 and 64)\n" "$n" "$(stats "${ha[cpu/$n]}")"
  done
  printf "  2000 openings 32 at a time, total time    %s  (goal <= 1.20)\n" "$(stats "${ha[open]}")"
  printf "  2000 openings 32 at a time, p50 latency   %s\n" "$(stats "${ha[open50]}")"
  printf "  2000 openings 32 at a time, p99 latency   %s\n" "$(stats "${ha[open99]}")"
  printf "  2000 openings one at a time, total time   %s\n" "$(stats "${ha[open1]}")"
  printf "  memory-limit mode over normal, 1 stream   %s  (goal >= 0.90)\n" "$(stats "${ha[limited]}")"
else
  echo "engine bench: haproxy missing (scripts/install-deps bench), its comparison skipped"
fi

# Resident memory per idle connection through the mixed inbound against haproxy.
bash "$(dirname "$0")/idle_memory.sh" "$build" "${BENCH_HA_ROUNDS:-5}" || echo "idle memory failed"

# The scale probe of corecli's mixed inbound (idle connections, parallel downloads).
bash "$(dirname "$0")/scale_probe.sh" "$build" || echo "scale probe failed"
