#!/usr/bin/env python3
"""Builds the app's two geo-IP assets from the country range tables of the tor-geoipdb package.

  geoip.db            a country database in the MaxMind DB binary format (version 2.0): one
                      IPv6 search tree holding the IPv4 ranges at ::/96 and the IPv6 ranges, and
                      one record {"country": {"iso_code": CC}} per country.
  geoip-cn.prefixes   the mainland-China networks, one CIDR a line (IPv4 first, then IPv6).

Input lines are "<first>,<last>,<CC>", IPv4 bounds as decimal numbers and IPv6 bounds as
addresses; "#" lines are comments and the country "??" means unknown (left out).
"""
import argparse
import ipaddress
import os
import struct
import sys

V4_OFFSET = 0  # IPv4 lives at ::a.b.c.d, which is where readers look for it


def read_ranges(path, v6):
    out = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            first, last, cc = line.split(",")
            if cc == "??" or len(cc) != 2:
                continue
            if v6:
                lo = int(ipaddress.IPv6Address(first))
                hi = int(ipaddress.IPv6Address(last))
            else:
                lo, hi = int(first) + V4_OFFSET, int(last) + V4_OFFSET
            if lo > hi:
                raise ValueError(f"{path}: empty range {line}")
            out.append((lo, hi, cc.upper()))
    return out


def merge(ranges):
    """Sorts, refuses overlaps and joins neighbours of the same country."""
    ranges.sort()
    merged = []
    for lo, hi, cc in ranges:
        if merged and lo <= merged[-1][1]:
            raise ValueError(f"overlapping ranges at {lo:x}")
        if merged and merged[-1][2] == cc and merged[-1][1] + 1 == lo:
            merged[-1] = (merged[-1][0], hi, cc)
        else:
            merged.append((lo, hi, cc))
    return merged


def cidrs(ranges, v6):
    for lo, hi, _ in ranges:
        if v6:
            a, b = ipaddress.IPv6Address(lo), ipaddress.IPv6Address(hi)
        else:
            a, b = ipaddress.IPv4Address(lo - V4_OFFSET), ipaddress.IPv4Address(hi - V4_OFFSET)
        yield from ipaddress.summarize_address_range(a, b)


# ---- the data section -------------------------------------------------------------------------

def control(type_id, size):
    """The control byte(s) of a field: type in the top three bits (extended types after it)."""
    if size < 29:
        head, tail = size, b""
    elif size < 285:
        head, tail = 29, bytes([size - 29])
    elif size < 65821:
        head, tail = 30, struct.pack(">H", size - 285)
    else:
        head, tail = 31, struct.pack(">I", size - 65821)[1:]
    if type_id <= 7:
        return bytes([(type_id << 5) | head]) + tail
    return bytes([head, type_id - 7]) + tail


def encode(value):
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return control(2, len(raw)) + raw
    if isinstance(value, dict):
        out = control(7, len(value))
        for k, v in value.items():
            out += encode(k) + encode(v)
        return out
    if isinstance(value, list):
        out = control(11, len(value))
        for v in value:
            out += encode(v)
        return out
    if isinstance(value, tuple):  # (type id, unsigned integer)
        type_id, number = value
        raw = number.to_bytes((number.bit_length() + 7) // 8, "big")
        return control(type_id, len(raw)) + raw
    raise TypeError(value)


def uint16(n):
    return (5, n)


def uint32(n):
    return (6, n)


def uint64(n):
    return (9, n)


# ---- the search tree --------------------------------------------------------------------------

EMPTY = -1


def build_tree(ranges, country_index):
    """Records of every node, preorder; >= 0 a node, EMPTY, or -(2 + data index)."""
    left, right = [], []
    starts = [r[0] for r in ranges]
    import bisect

    sys.setrecursionlimit(10000)

    def record(block_lo, bits, i, j):
        if i >= j:
            return EMPTY
        block_hi = block_lo + (1 << bits) - 1
        if j - i == 1 and ranges[i][0] <= block_lo and ranges[i][1] >= block_hi:
            return -(2 + country_index[ranges[i][2]])
        if bits == 0:
            raise AssertionError("a single address without a covering range")
        return node(block_lo, bits, i, j)

    def node(block_lo, bits, i, j):
        me = len(left)
        left.append(None)
        right.append(None)
        mid = block_lo + (1 << (bits - 1))
        k = bisect.bisect_left(starts, mid, i, j)
        left[me] = record(block_lo, bits - 1, i, k)
        rs = k - 1 if k > i and ranges[k - 1][1] >= mid else k
        right[me] = record(mid, bits - 1, rs, j)
        return me

    node(0, 128, 0, len(ranges))
    return left, right


def write_db(path, ranges, epoch):
    countries = sorted({r[2] for r in ranges})
    country_index = {cc: i for i, cc in enumerate(countries)}
    data = bytearray()
    offsets = []
    for cc in countries:
        offsets.append(len(data))
        data += encode({"country": {"iso_code": cc}})
    left, right = build_tree(ranges, country_index)
    node_count = len(left)

    def value(r):
        if r >= 0:
            return r
        if r == EMPTY:
            return node_count
        return node_count + 16 + offsets[-r - 2]

    top = node_count + 16 + len(data)
    record_size = 24 if top < (1 << 24) else 28 if top < (1 << 28) else 32
    tree = bytearray()
    for a, b in zip(left, right):
        a, b = value(a), value(b)
        if record_size == 24:
            tree += a.to_bytes(3, "big") + b.to_bytes(3, "big")
        elif record_size == 28:
            tree += (a & 0xFFFFFF).to_bytes(3, "big")
            tree.append(((a >> 24) << 4) | (b >> 24))
            tree += (b & 0xFFFFFF).to_bytes(3, "big")
        else:
            tree += a.to_bytes(4, "big") + b.to_bytes(4, "big")
    metadata = {
        "binary_format_major_version": uint16(2),
        "binary_format_minor_version": uint16(0),
        "build_epoch": uint64(epoch),
        "database_type": "Vexlane-Country",
        "description": {"en": "Country of IPv4 and IPv6 networks"},
        "ip_version": uint16(6),
        "languages": ["en"],
        "node_count": uint32(node_count),
        "record_size": uint16(record_size),
    }
    blob = bytes(tree) + bytes(16) + bytes(data) + b"\xab\xcd\xefMaxMind.com" + encode(metadata)
    write_atomically(path, blob)


def write_atomically(path, blob):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--geoip", required=True, help="IPv4 table")
    p.add_argument("--geoip6", required=True, help="IPv6 table")
    p.add_argument("--db", required=True, help="output: the country database")
    p.add_argument("--cn-prefixes", required=True, help="output: the China prefix list")
    a = p.parse_args()
    v4 = merge(read_ranges(a.geoip, v6=False))
    v6 = merge(read_ranges(a.geoip6, v6=True))
    for r in v6:
        if r[0] < (1 << 32):
            raise ValueError("an IPv6 range inside ::/96, where the IPv4 networks live")
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", int(os.stat(a.geoip).st_mtime)))
    os.makedirs(os.path.dirname(os.path.abspath(a.db)), exist_ok=True)
    write_db(a.db, merge(v4 + v6), epoch)
    lines = [str(n) for n in cidrs([r for r in v4 if r[2] == "CN"], v6=False)]
    lines += [str(n) for n in cidrs([r for r in v6 if r[2] == "CN"], v6=True)]
    os.makedirs(os.path.dirname(os.path.abspath(a.cn_prefixes)), exist_ok=True)
    write_atomically(a.cn_prefixes, ("\n".join(lines) + "\n").encode("ascii"))


if __name__ == "__main__":
    main()
