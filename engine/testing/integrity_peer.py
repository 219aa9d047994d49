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
      path) at least half came back, else what differed.
"""
import hashlib
import http.server
import os
import socket
import struct
import sys
import threading
import time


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

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(directory, port):
    os.chdir(directory)
    DualStackServer(("::", port), Handler).serve_forever()


def udp_echo(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    while True:
        d, a = s.recvfrom(65536)
        s.sendto(d, a)


SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def udp_check(host, port, flows, count, size, ordered, complete):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    problems = []

    def flow(index):
        s = socket.socket(family, socket.SOCK_DGRAM)
        try:
            # Room for every answer, so that none is lost here on a slow machine (root may raise
            # the buffer above the system's limit).
            s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 20)
        except OSError:
            pass
        s.settimeout(2)
        sent = [struct.pack("!Q", i) + os.urandom(size - 8) for i in range(count)]
        got = []

        def take_waiting():
            # The answers already here, in the order they came, without waiting for more.
            s.setblocking(False)
            try:
                while True:
                    got.append(s.recv(65536))
            except BlockingIOError:
                pass
            finally:
                s.settimeout(2)

        for i, d in enumerate(sent):
            s.sendto(d, (host, port))
            # A small window of datagrams in flight: more than one, fewer than a queue drops.
            # The answers are read as they come, so they never pile up in this socket.
            if i % 8 == 7:
                time.sleep(0.002)
                take_waiting()
        deadline = time.time() + 5
        while len(got) < count and time.time() < deadline:
            try:
                got.append(s.recv(65536))
            except socket.timeout:
                break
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
        # UDP may drop a datagram wherever a queue is full (the engine's, the kernel's), on a
        # slow machine even on a clean path; what must hold is each datagram's bytes and their
        # order. A clean path that loses most of them is broken.
        if complete and 2 * len(got) < count:
            problems.append("flow %d: only %d of %d came back" % (index, len(got), count))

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
