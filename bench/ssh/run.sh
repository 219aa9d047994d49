#!/usr/bin/env bash
# A 256 MiB download through each SSH client to the same sshd, all on loopback, in one run:
#   1. SOCKS5 -> our mixed inbound -> ssh outbound (libssh, direct-tcpip) -> sshd -> source
#   2. SOCKS5 -> ssh -D (OpenSSH's client)                                -> sshd -> source
# Both log in with the same ed25519 key. Each cipher gets an sshd of its own that offers only it
# (chacha20-poly1305, what both clients pick first by default, and aes128-gcm), so both clients
# pay for the same cryptography. For each: wall time, throughput and the client process's CPU
# time per GiB; then the ratios (ours against ssh -D).
# Needs root (sshd's privilege separation and root login). Usage: run.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
drv="$build/bench-tools/protocols_bench_driver"
[ -x "$drv" ] || { echo "ssh: $drv not built"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh >/dev/null || { echo "ssh: openssh not installed, skipped"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "ssh: sshd needs root, skipped"; exit 0; }
bytes=$((256 * 1024 * 1024))
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "ssh: nothing listens on port $1"; exit 1
}
start() { "$@" >"$tmp/log.$#.$RANDOM" 2>&1 & pids+=($!); }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

src=$(port); start "$drv" source "$src" "$bytes"; wait_port "$src"

mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -C '' -f "$tmp/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$tmp/id_ed25519"
cp "$tmp/id_ed25519.pub" "$tmp/authorized_keys"
hz=$(getconf CLK_TCK)
declare -A secs cpu
measure() {  # name proxy-port client-pid
  local before after out
  before=$(ticks "$3")
  out=$("$drv" fetch "$2" "$src" "$bytes")
  after=$(ticks "$3")
  secs[$1]=${out%% *}
  cpu[$1]=$(awk -v a="$before" -v b="$after" -v hz="$hz" 'BEGIN {printf "%.4f", (b - a) / hz}')
  awk -v n="$1" -v s="${secs[$1]}" -v c="${cpu[$1]}" -v mib=256 'BEGIN {
    printf "%-44s %7.3f s  %8.1f MiB/s  client CPU %6.3f s (%.2f s/GiB)\n", n, s, mib / s, c, 1024 * c / mib }'
}

# One sshd per cipher, each offering only that one, and both clients against it.
ciphers=(chacha20-poly1305@openssh.com aes128-gcm@openssh.com)
echo "256 MiB download on loopback through SSH"
for cipher in "${ciphers[@]}"; do
  sshp=$(port)
  cat >"$tmp/sshd_config.$cipher" <<CONF
ListenAddress 127.0.0.1
Port $sshp
HostKey $tmp/host_ed25519
PidFile $tmp/sshd.$cipher.pid
AuthorizedKeysFile $tmp/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
Ciphers $cipher
CONF
  start /usr/sbin/sshd -D -e -f "$tmp/sshd_config.$cipher"; wait_port "$sshp"
  socks=$(port)
  start ssh -N -D "127.0.0.1:$socks" -i "$tmp/id_ed25519" -p "$sshp" -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes \
    root@127.0.0.1
  ssh_pid=${pids[-1]}
  python3 - "$tmp" "$sshp" >"$tmp/ssh.$cipher.json" <<'PY'
import json, sys
tmp, port = sys.argv[1], int(sys.argv[2])
host = open(tmp + "/host_ed25519.pub").read().split()[:2]
print(json.dumps({"type": "ssh", "tag": "ssh", "server": "127.0.0.1", "server_port": port,
                  "user": "root", "private_key_path": tmp + "/id_ed25519",
                  "host_key": [" ".join(host)]}))
PY
  ours=$(port); start "$drv" engine "$ours" "$tmp/ssh.$cipher.json"; ours_pid=${pids[-1]}
  wait_port "$socks"; wait_port "$ours"
  # Each client once before measuring: the session is made and the windows are open.
  "$drv" fetch "$ours" "$src" "$bytes" >/dev/null
  "$drv" fetch "$socks" "$src" "$bytes" >/dev/null
  measure "ours -> ssh outbound, $cipher" "$ours" "$ours_pid"
  measure "ssh -D, $cipher" "$socks" "$ssh_pid"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }'; }
echo "ratios (above 1: ours is better)"
for cipher in "${ciphers[@]}"; do
  echo "  $cipher speed  ours/ssh -D:  $(ratio "${secs[ours -> ssh outbound, $cipher]}" "${secs[ssh -D, $cipher]}")"
  echo "  $cipher CPU    ssh -D/ours:  $(ratio "${cpu[ours -> ssh outbound, $cipher]}" "${cpu[ssh -D, $cipher]}")"
done
