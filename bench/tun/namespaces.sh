# Sourced by the TUN benchmarks. Makes the client namespace $c and the server namespace $s joined
# by the veth pair ${veth}a/${veth}b: the client at 10.78.0.1/24 with its default route to the
# server's 10.78.0.2, the server's own address 10.79.0.1 on its loopback. C and S run a command
# in either. At exit every process in $pids stops, both namespaces go and the folder $tmp is
# removed. The caller names $c, $s, $veth and $tmp first.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$s" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
C() { ip netns exec "$c" "$@"; }
S() { ip netns exec "$s" "$@"; }

ip netns add "$c"; ip netns add "$s"
ip link add "${veth}a" netns "$c" type veth peer name "${veth}b" netns "$s"
C ip link set lo up; C ip addr add 10.78.0.1/24 dev "${veth}a"; C ip link set "${veth}a" up
C ip route add default via 10.78.0.2
S ip link set lo up; S ip addr add 10.79.0.1/32 dev lo
S ip addr add 10.78.0.2/24 dev "${veth}b"; S ip link set "${veth}b" up
