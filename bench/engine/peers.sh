# Helpers of the engine benchmarks for the peer programs they start on loopback; sourced. The
# sourcing script defines fail() (print its arguments and exit), an array pids (what its cleanup
# stops) and peer_limit (seconds a peer may live at most, whatever happens to the script).

# A loopback TCP port free at the moment of asking.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
# Waits until 127.0.0.1:$1 accepts; fails naming $2 after about ten seconds.
wait_port() {
  for _ in $(seq 200); do
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "$2 never opened port $1"
}
# Starts a peer in the background under its own time limit and remembers it for cleanup.
peer() { timeout -k 5 "$peer_limit" "$@" & pids+=($!); }
# The process a peer started through timeout(1) runs as its child.
child_of() {
  local c
  for _ in $(seq 100); do
    c=$(ps -o pid= --ppid "$1" 2>/dev/null | head -n 1 | tr -d ' ')
    [ -n "$c" ] && { echo "$c"; return 0; }
    sleep 0.05
  done
  fail "process $1 started nothing"
}
