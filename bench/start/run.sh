#!/usr/bin/env bash
# How soon `corecli run` answers on its mixed port after it is started, against Debian's v2ray
# with the same servers: a profile of SERVERS shadowsocks servers (2,000 unless given) in a
# selector, and one of a single server, each with a mixed (v2ray: SOCKS) inbound on loopback. The
# servers' loopback addresses need not answer: nothing is sent through them. Each start is timed
# from the moment before the process is created to the first accepted connection on its port
# (polled in a tight loop bounded to 15 s), then the process is stopped. The four ways take turns
# in every round; printed are each way's min / median / max in milliseconds and the ratios to
# v2ray within each round.
#   bench/start/run.sh BUILD_DIR [ROUNDS] [SERVERS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-21}
servers=${3:-2000}
corecli=$build/corecli
[ -x "$corecli" ] || { echo "start bench: $corecli not built"; exit 0; }
command -v v2ray >/dev/null || { echo "start bench: v2ray missing (scripts/install-deps bench)"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=${BENCH_CPUS:-0-5}

python3 - "$work" "$corecli" "$rounds" "$servers" "$cpus" <<'EOF'
import errno, json, os, secrets, signal, socket, statistics, subprocess, sys, time

work, corecli, rounds, servers, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
limit = 15.0  # seconds a start may take before the run fails


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def servers_of(count):
    # Loopback addresses other than 127.0.0.1, on a port nothing listens on.
    return [{"tag": f"server-{i}", "server": f"127.{1 + (i >> 16 & 255)}.{i >> 8 & 255}.{i & 255}",
             "server_port": 9 + i % 7, "method": "aes-128-gcm", "password": secrets.token_urlsafe(16)}
            for i in range(count)]


def profile(nodes):
    outbounds = [dict(type="shadowsocks", **n) for n in nodes]
    outbounds.append({"type": "selector", "tag": "servers", "outbounds": [n["tag"] for n in nodes],
                      "default": nodes[0]["tag"]})
    return json.dumps({"log": {"level": "warn"}, "outbounds": outbounds, "route": {"final": "servers"}})


def v2ray_config(nodes, port):
    outbounds = [{"protocol": "shadowsocks", "tag": n["tag"],
                  "settings": {"servers": [{"address": n["server"], "port": n["server_port"],
                                            "method": n["method"], "password": n["password"]}]}}
                 for n in nodes]
    return json.dumps({
        "log": {"loglevel": "warning"},
        "inbounds": [{"tag": "mixed-in", "listen": "127.0.0.1", "port": port, "protocol": "socks",
                      "settings": {"udp": False}}],
        "outbounds": outbounds,
        "routing": {"balancers": [{"tag": "select", "selector": ["server-"]}],
                    "rules": [{"type": "field", "inboundTag": ["mixed-in"], "balancerTag": "select"}]}})


def core_options(port):
    # Every port the options open is a fresh loopback one, and every address they name is local.
    dns = f"udp://127.0.0.1:{free_port()}"
    return json.dumps({"log-level": "warn", "region": "other", "mixed-port": port,
                       "local-dns-port": free_port(), "tproxy-port": free_port(),
                       "clash-api-port": free_port(), "remote-dns-address": dns,
                       "direct-dns-address": dns,
                       "connection-test-url": f"http://127.0.0.1:{free_port()}/generate_204"})


def accepts(port):
    with socket.socket() as s:
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError as e:
            if e.errno not in (errno.ECONNREFUSED, errno.ECONNRESET):
                raise
            return False


def start(name, command, port, cwd):
    log = open(os.path.join(work, name + ".log"), "ab")
    began = time.monotonic()
    process = subprocess.Popen(["taskset", "-c", cpus] + command, cwd=cwd, stdout=log, stderr=log)
    try:
        while not accepts(port):
            if process.poll() is not None:
                sys.exit(f"start bench: {name} ended with status {process.returncode} (see its log)")
            if time.monotonic() - began > limit:
                sys.exit(f"start bench: {name} did not answer on port {port} within {limit:.0f} s")
        return (time.monotonic() - began) * 1000
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()


ways = {}
for count in (servers, 1):
    nodes = servers_of(count)
    core_dir = os.path.join(work, f"core-{count}")
    os.makedirs(core_dir)
    with open(os.path.join(core_dir, "profile.json"), "w") as f:
        f.write(profile(nodes))
    v2ray_dir = os.path.join(work, f"v2ray-{count}")
    os.makedirs(v2ray_dir)

    def core_start(core_dir=core_dir, count=count):
        port = free_port()
        with open(os.path.join(core_dir, "options.json"), "w") as f:
            f.write(core_options(port))
        return start(f"corecli-{count}", [corecli, "run", "-c", "profile.json", "-d", "options.json",
                                          "--api-port", str(free_port())], port, core_dir)

    def v2ray_start(v2ray_dir=v2ray_dir, nodes=nodes, count=count):
        port = free_port()
        path = os.path.join(v2ray_dir, "config.json")
        with open(path, "w") as f:
            f.write(v2ray_config(nodes, port))
        return start(f"v2ray-{count}", ["v2ray", "-config", path], port, v2ray_dir)

    ways[count] = (core_start, v2ray_start)

# One start of each first, not counted: it creates corecli's working files and warms the caches.
for core_start, v2ray_start in ways.values():
    core_start(); v2ray_start()
times = {(count, way): [] for count in ways for way in ("core", "v2ray")}
ratios = {count: [] for count in ways}
for r in range(rounds):
    for count, (core_start, v2ray_start) in ways.items():
        # Who goes first alternates, so neither always follows the other's exit.
        if r % 2:
            v, c = v2ray_start(), core_start()
        else:
            c, v = core_start(), v2ray_start()
        times[(count, "core")].append(c)
        times[(count, "v2ray")].append(v)
        ratios[count].append(c / v)


def stats(values, form):
    v = sorted(values)
    return " / ".join(form % x for x in (v[0], statistics.median(v), v[-1]))


with open("/proc/loadavg") as f:
    load = " ".join(f.read().split()[:3])
print(f"start until the mixed port accepts, processors {cpus}, min / median / max of {rounds} "
      f"interleaved rounds; load average {load}")
for count in ways:
    print(f"  {count:5d} server(s)  corecli run ms  {stats(times[(count, 'core')], '%6.1f')}")
    print(f"  {count:5d} server(s)  v2ray ms        {stats(times[(count, 'v2ray')], '%6.1f')}")
    print(f"  {count:5d} server(s)  corecli/v2ray   {stats(ratios[count], '%6.2f')}")
EOF
