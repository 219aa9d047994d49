#!/usr/bin/env python3
"""The far end of the transfer-integrity tests, run in a network namespace the test made.

  integrity_peer.py serve DIR PORT
      HTTP on every address (IPv4 and IPv6) of PORT: GET serves the files of DIR, PUT answers
      with the SHA-256 (hex) of the body it received.
  integrity_peer.py udp-echo PORT
      sends every datagram back to where it came from (IPv4 and IPv6).
  integrity_peer.py udp-check HOST PORT FLOWS COUNT SIZE ORDERED COMPLETE
      FLOWS sockets each send COUNT datagrams of SIZE random bytes (the first 8 bytes carry the
      index) to the echo and read the answers; prints "ok" when every answer is a datagram sent,
      byte for byte, and (ORDERED=1) they came back in the order sent and (COMPLETE=1, a clean
      path) every one came back, else what differed. A flow keeps at most a few datagrams in
      flight, and both ends of the check give their sockets large receive buffers: on a loaded
      machine the interpreter may not run for a while, and what is lost then must not be the
      check's own sockets overflowing.
"""
import hashlib
import http.server
import os
import socket
import struct
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        h = hashlib.sha256()
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        body = (h.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    # The default backlog of five drops the SYNs of a burst of parallel clients; on a busy machine
    # their retries can outlast the engine's dial time-out, and the client then sees its
    # connection closed without an answer.
    request_queue_size = 512

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(directory, port):
    os.chdir(directory)
    DualStackServer(("::", port), Handler).serve_forever()


SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SO_MEMINFO = 55  # Linux: the socket's memory counters; the ninth is the datagrams it dropped
# Datagrams of one flow sent and not yet answered, at most: the queues on the way (the engine's,
# the kernel's, this peer's) hold many more, so a clean path has no reason to lose one.
WINDOW = 8


def big_receive_buffer(s):
    # Room for bursts while this interpreter waits for a processor on a loaded machine (root may
    # raise the buffer above the system's limit).
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)


def own_drops(s):
    try:
        return struct.unpack("9I", s.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))[8]
    except (OSError, struct.error):
        return 0


def udp_echo(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    big_receive_buffer(s)
    s.bind(("::", port))
    while True:
        d, a = s.recvfrom(65536)
        s.sendto(d, a)


def udp_check(host, port, flows, count, size, ordered, complete):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    problems = []

    def flow(index):
        s = socket.socket(family, socket.SOCK_DGRAM)
        big_receive_buffer(s)
        sent = [struct.pack("!Q", i) + os.urandom(size - 8) for i in range(count)]
        got = []
        pending = set()  # sent, not answered, not given up
        answered = set()
        nxt = 0
        # A window of datagrams in flight: the next goes when an answer comes. When none comes
        # for a second, those in flight are given up (lost, or late: a late answer still counts).
        s.settimeout(1)
        while nxt < count or pending:
            while nxt < count and len(pending) < WINDOW:
                s.sendto(sent[nxt], (host, port))
                pending.add(nxt)
                nxt += 1
            try:
                d = s.recv(65536)
            except socket.timeout:
                pending.clear()
                continue
            got.append(d)
            if len(d) >= 8:
                i = struct.unpack("!Q", d[:8])[0]
                pending.discard(i)
                answered.add(i)
        # Answers given up on that still come.
        s.settimeout(0.5)
        while len(answered) < count:
            try:
                d = s.recv(65536)
            except socket.timeout:
                break
            got.append(d)
            if len(d) >= 8:
                answered.add(struct.unpack("!Q", d[:8])[0])
        dropped_here = own_drops(s)
        indices = []
        for d in got:
            if len(d) < 8:
                problems.append("flow %d: a datagram of %d bytes" % (index, len(d)))
                continue
            i = struct.unpack("!Q", d[:8])[0]
            if i >= count or d != sent[i]:
                problems.append("flow %d: datagram %d changed" % (index, i))
            indices.append(i)
        if ordered and indices != sorted(indices):
            problems.append("flow %d: out of order" % index)
        # With so few in flight no queue on a clean path fills: every datagram comes back.
        if complete and len(answered) < count:
            problems.append("flow %d: %d of %d came back" % (index, len(answered), count))
        if dropped_here:
            problems.append("flow %d: %d answers dropped by the checker's own socket" % (index, dropped_here))

    threads = [threading.Thread(target=flow, args=(i,)) for i in range(flows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("ok" if not problems else "; ".join(problems[:5]))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif cmd == "udp-echo":
        udp_echo(int(sys.argv[2]))
    elif cmd == "udp-check":
        a = sys.argv[2:]
        udp_check(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]), a[5] == "1", a[6] == "1")
    else:
        sys.exit("unknown command " + cmd)
