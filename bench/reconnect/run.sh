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

bench="reconnect bench"
source "$(dirname "${BASH_SOURCE[0]}")/../app/helpers.sh"
start_node $(( limit * 2 ))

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
