#!/usr/bin/env bash
# The app connected and idle (window shown, no traffic) beside a bare GTK window and beside
# `corecli run` with the same profile, so the app's own share is visible: each is measured for
# SECONDS (60 unless given) and its CPU use (percent of one core) and anonymous resident memory
# are printed. Goals for the app: CPU below 0.5 % and anonymous memory below 40 MB.
#   bench/app/run.sh BUILD_DIR [SECONDS]
# Every process runs under timeout(1) and the peers are stopped on any exit.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
tool=$build/bench-tools/app_idle
corecli=$build/corecli
for t in "$tool" "$corecli"; do
  [ -x "$t" ] || { echo "app bench: $t not built (cmake --build $build --target app_idle corecli)"; exit 0; }
done
command -v ss-server >/dev/null || { echo "app bench: ss-server missing (scripts/install-deps)"; exit 0; }
limit=$((seconds + 120))

bench="app bench"
source "$(dirname "${BASH_SOURCE[0]}")/helpers.sh"
start_node $limit

export NO_AT_BRIDGE=1
app=$(display timeout $limit "$tool" app "$work/app" "$ss_port" "$password" "$seconds" | tail -n 1)
gtk=$(display timeout $limit "$tool" gtk "$seconds" | tail -n 1)

"$tool" prepare "$work/cli" "$ss_port" "$password" >/dev/null
(cd "$work/cli" && exec timeout $limit "$corecli" run -c profile.json -d options.json) \
  >"$work/corecli.log" 2>&1 &
cli_pid=$!
pids+=($cli_pid)
wait_port $((ss_port + 1))
# The engine's own process under timeout(1).
engine=$(ps -o pid= --ppid "$cli_pid" | head -n 1 | tr -d ' ')
engine=${engine:-$cli_pid}
ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
c0=$(cpu_of "$engine"); t0=$(date +%s.%N)
sleep "$seconds"
c1=$(cpu_of "$engine"); t1=$(date +%s.%N)
anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$engine/status")
cli=$(awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v anon="$anon" \
  'BEGIN { printf "cpu_percent=%.3f anon_kib=%d", (c1 - c0) / hz / (t1 - t0) * 100, anon }')

echo "idle for ${seconds} s, connected where there is a connection:"
printf '  %-28s %s\n' "app (home page, connected)" "$app" "bare GTK window" "$gtk" \
  "corecli run (same profile)" "$cli"
echo "  goals for the app: cpu_percent below 0.5, anon_kib below 40960"
