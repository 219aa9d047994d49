#!/usr/bin/env bash
# Peak memory of `corecli parse` on large subscriptions: 100,000 shadowsocks servers (random
# passwords, addresses and ports) as an engine JSON document and as a Clash YAML proxy list.
# Prints each run's peak resident memory, that of `corecli --version` (the program's own
# floor), and the growth over the floor as a multiple of the document's size: what parsing the
# document itself costs.
#   bench/parse/run.sh BUILD_DIR        (PARSE_BENCH_SERVERS changes the count)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
corecli=$build/corecli
[ -x "$corecli" ] || { echo "parse bench: $corecli not built"; exit 0; }
[ -x /usr/bin/time ] || { echo "parse bench: /usr/bin/time missing (package time)"; exit 0; }
count=${PARSE_BENCH_SERVERS:-100000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$count" <<'EOF'
import json, secrets, sys
work, count = sys.argv[1], int(sys.argv[2])
servers = []
for i in range(count):
    servers.append({"type": "shadowsocks", "tag": f"server-{i}-{secrets.token_hex(3)}",
                    "server": f"127.{1 + (i >> 16 & 127)}.{i >> 8 & 255}.{i & 255}",
                    "server_port": 1024 + secrets.randbelow(60000), "method": "aes-256-gcm",
                    "password": secrets.token_urlsafe(16)})
with open(f"{work}/servers.json", "w") as f:
    json.dump({"outbounds": servers}, f)
with open(f"{work}/servers.yaml", "w") as f:
    f.write("proxies:\n")
    for s in servers:
        f.write(f"  - {{name: {s['tag']}, type: ss, server: {s['server']}, "
                f"port: {s['server_port']}, cipher: {s['method']}, password: \"{s['password']}\"}}\n")
EOF

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
floor=$(peak_kb "$corecli" --version)
echo "corecli --version: $((floor / 1024)) MiB peak"
for doc in servers.json servers.yaml; do
  size=$(stat -c %s "$work/$doc")
  start=$(date +%s%N)
  peak=$(peak_kb "$corecli" parse "$work/$doc" -o "$work/out.json")
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  [ -s "$work/out.json" ] || { echo "parse bench: $doc gave no output"; exit 1; }
  awk -v d="$doc" -v n="$count" -v s="$size" -v p="$peak" -v f="$floor" -v t="$took" 'BEGIN {
    printf "%s: %d servers, %.1f MiB document, %.0f MiB peak, %.1f s; growth over the floor %.1fx the document\n",
      d, n, s / 1048576, p / 1024, t / 1000, (p - f) * 1024 / s }'
  rm -f "$work/out.json"
done
