#!/usr/bin/env python3
"""Scale probe of a running SOCKS5 proxy (the mixed inbound of `corecli run`), driven from one
process: a loopback target that accepts and holds connections, and a loopback HTTP peer serving
random files, both started here.

  idle:      COUNT concurrent idle connections through the proxy to the holding target; with all of
             them open a new request (1 MiB by HTTP) is still served and arrives whole; the proxy's
             resident memory before, with them open, and in the seconds after they close.
  downloads: PARALLEL downloads of SIZE bytes each at once through the proxy, each compared by
             SHA-256 with the file served.

Prints one line per figure; exits 1 when a connection is refused, a request is not served or a
payload arrives changed.
  scale_probe.py PROXY_PORT PROXY_PID [--idle COUNT] [--parallel N] [--size BYTES]
"""
import argparse
import asyncio
import hashlib
import http.server
import os
import struct
import sys
import tempfile
import threading
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def socks_open(proxy_port, host, port, timeout=30):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", proxy_port), timeout)
    writer.write(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + bytes(map(int, host.split("."))) + struct.pack(">H", port))
    await writer.drain()
    answer = await asyncio.wait_for(reader.readexactly(12), timeout)
    if answer[0] != 5 or answer[1] != 0 or answer[3] != 0:
        raise RuntimeError(f"proxy refused: {answer!r}")
    return reader, writer


async def http_get(proxy_port, http_port, path, timeout=120):
    reader, writer = await socks_open(proxy_port, "127.0.0.1", http_port)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    length = None
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0] or length is None:
        raise RuntimeError(f"bad answer: {head[:80]!r}")
    digest = hashlib.sha256()
    got = 0
    while got < length:
        chunk = await asyncio.wait_for(reader.read(min(1 << 20, length - got)), timeout)
        if not chunk:
            break
        digest.update(chunk)
        got += len(chunk)
    writer.close()
    return got, digest.hexdigest()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DeepBacklogServer(http.server.ThreadingHTTPServer):
    # Read when the constructor listens: the default backlog of five would drop the SYNs of the
    # parallel downloads, whose retries then stall them.
    request_queue_size = 1024
    daemon_threads = True


def start_http(directory):
    handler = lambda *a, **k: QuietHandler(*a, directory=directory, **k)  # noqa: E731
    server = DeepBacklogServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


async def hold_target():
    held = []

    async def on_conn(reader, writer):
        held.append(writer)
        await reader.read()  # until the proxy closes its side
        writer.close()

    server = await asyncio.start_server(on_conn, "127.0.0.1", 0, backlog=4096)
    return server, held


def write_random(path, size):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("proxy_port", type=int)
    ap.add_argument("proxy_pid", type=int)
    ap.add_argument("--idle", type=int, default=20000)
    ap.add_argument("--parallel", type=int, default=200)
    ap.add_argument("--size", type=int, default=10 << 20)
    args = ap.parse_args()
    pid, port = args.proxy_pid, args.proxy_port
    ok = True

    files = tempfile.mkdtemp(prefix="scale-probe-")
    small_sha = write_random(os.path.join(files, "small"), 1 << 20)
    big_sha = write_random(os.path.join(files, "big"), args.size)
    http = start_http(files)
    http_port = http.server_address[1]

    # Idle connections.
    target, held_at_target = await hold_target()
    target_port = target.sockets[0].getsockname()[1]
    before = rss_kib(pid)
    fds_before = fds(pid)
    clients = []
    t0 = time.monotonic()
    refused = 0
    for start in range(0, args.idle, 500):
        batch = [socks_open(port, "127.0.0.1", target_port) for _ in range(start, min(args.idle, start + 500))]
        for r in await asyncio.gather(*batch, return_exceptions=True):
            if isinstance(r, Exception):
                refused += 1
            else:
                clients.append(r)
    opened_s = time.monotonic() - t0
    await asyncio.sleep(0.5)  # let the proxy settle before its memory is read
    with_idle = rss_kib(pid)
    print(f"idle: {len(clients)} of {args.idle} connections open in {opened_s:.1f} s, {refused} refused; "
          f"proxy descriptors {fds_before} -> {fds(pid)}")
    print(f"idle: proxy RSS {before / 1024:.1f} MiB before, {with_idle / 1024:.1f} MiB with them open "
          f"({(with_idle - before) / max(1, len(clients)):.2f} KiB per connection)")
    ok &= refused == 0 and len(clients) == args.idle
    t0 = time.monotonic()
    try:
        got, sha = await http_get(port, http_port, "/small")
        whole = got == 1 << 20 and sha == small_sha
        print(f"idle: a new request with all of them open: {'served whole' if whole else 'CHANGED'} "
              f"in {1000 * (time.monotonic() - t0):.0f} ms")
        ok &= whole
    except Exception as e:  # noqa: BLE001
        print(f"idle: a new request with all of them open FAILED: {e}")
        ok = False
    for _, w in clients:
        w.close()
    for _, w in clients:
        try:
            await w.wait_closed()
        except Exception:  # noqa: BLE001
            pass
    clients.clear()
    t0 = time.monotonic()
    line = []
    for mark in (1, 2, 3, 5, 8):
        await asyncio.sleep(max(0, mark - (time.monotonic() - t0)))
        line.append(f"{mark} s {rss_kib(pid) / 1024:.1f}")
    print(f"idle: proxy RSS MiB after they closed: {', '.join(line)} (before {before / 1024:.1f})")
    target.close()

    # Parallel downloads.
    t0 = time.monotonic()
    peak = 0

    async def watch():
        nonlocal peak
        while True:
            peak = max(peak, rss_kib(pid))
            await asyncio.sleep(0.1)

    watcher = asyncio.ensure_future(watch())
    results = await asyncio.gather(*[http_get(port, http_port, "/big") for _ in range(args.parallel)],
                                   return_exceptions=True)
    watcher.cancel()
    took = time.monotonic() - t0
    whole = sum(1 for r in results if not isinstance(r, Exception) and r == (args.size, big_sha))
    failed = [r for r in results if isinstance(r, Exception)]
    print(f"downloads: {whole} of {args.parallel} x {args.size >> 20} MiB arrived whole in {took:.1f} s "
          f"({args.parallel * args.size / took / (1 << 20):.0f} MiB/s), {len(failed)} failed"
          + (f" (first: {failed[0]})" if failed else "") + f"; proxy peak RSS {peak / 1024:.1f} MiB")
    ok &= whole == args.parallel
    http.shutdown()
    for name in ("small", "big"):
        os.unlink(os.path.join(files, name))
    os.rmdir(files)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
