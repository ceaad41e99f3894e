#!/usr/bin/env python3
"""Writes the seed inputs of pipeline_fuzz into a directory (the input layout is described at the
top of pipeline_fuzz.cpp). Each seed is a short run whose frames arrive one clock second apart,
so chunk, stochastic and moving-average ticks fire many times, plus a few that step the clock
back, jump it, send malformed frames, IPv6 and VLAN-tagged frames, or call packet_save with
extreme byte counts.

Usage: make_seeds.py DIR
"""
import os
import struct
import sys

START = 1_700_000_000

UPLOAD, DOWNLOAD, RAW, DIRECT = 0, 1, 2, 3
KEEP_HLEN, JUMP, REPEAT, IPV6 = 4, 8, 16, 32


def header(chunkint, mavgint, stochint, stochintd, bollint, start=START, slack=3600):
    return struct.pack("<5iqi", chunkint, mavgint, stochint, stochintd, bollint, start, slack)


def frame(kind, step, total_length, repeat=1, caplen=60, prefix=b"", flags=0):
    """A frame event; the total length goes to bytes 16-17 unless `prefix` gives the bytes."""
    op = kind | flags | (REPEAT if repeat > 1 else 0)
    out = bytes([op])
    out += struct.pack("<i", step) if flags & JUMP else struct.pack("<b", step)
    if repeat > 1:
        out += bytes([repeat - 1])
    if not prefix:
        prefix = bytes(16) + struct.pack(">H", total_length)
    prefix = prefix[:min(caplen, 255)]
    return out + struct.pack("<HB", caplen, len(prefix)) + prefix


def direct(step, count, upload, repeat=1, flags=0):
    op = DIRECT | flags | (REPEAT if repeat > 1 else 0)
    out = bytes([op])
    out += struct.pack("<i", step) if flags & JUMP else struct.pack("<b", step)
    if repeat > 1:
        out += bytes([repeat - 1])
    return out + struct.pack("<iB", count, 1 if upload else 0)


def tagged(tags, ethertype, ip):
    """The frame's bytes from 0: addresses (zero: the event puts the station's in), the VLAN
    tags given as (TPID, VLAN id), the EtherType and the start of the IP header."""
    out = bytes(12)
    for tpid, vid in tags:
        out += struct.pack(">HH", tpid, vid)
    return out + struct.pack(">H", ethertype) + ip


def ipv6(payload_length, next_header=253, version=6):
    return bytes([version << 4, 0, 0, 0]) + struct.pack(">HBB", payload_length, next_header, 1)


def ipv4(total_length, first=0x45):
    return bytes([first, 0]) + struct.pack(">H", total_length)


def steady(seconds):
    """An upload and a download frame in every second."""
    return frame(UPLOAD, 1, 1000, repeat=seconds) + frame(DOWNLOAD, 0, 400)


SEEDS = {
    # Every tick every second or two: chunk 1..3 s, indicators from the first chunks on.
    "steady_chunk1": header(1, 2, 1, 1, 1) + steady(200) + steady(50),
    "steady_chunk2": header(2, 5, 3, 2, 4) + frame(UPLOAD, 1, 1500, repeat=120)
    + frame(DOWNLOAD, 1, 60, repeat=120),
    "steady_chunk3": header(3, 3, 3, 3, 2, slack=0) + steady(255) + frame(DOWNLOAD, 1, 9000, repeat=90),
    # Frames of several kinds within each second, then quiet seconds that lose ticks.
    "mixed": header(2, 2, 2, 1, 3)
    + b"".join(frame(UPLOAD, 1, 100 * i) + frame(DOWNLOAD, 0, 50 * i) for i in range(1, 60))
    + frame(UPLOAD, 5, 20) + steady(30),
    # The clock set back and forward, and a far jump.
    "clock_set": header(2, 1, 2, 2, 2, slack=5) + steady(40) + frame(UPLOAD, -30, 700, repeat=40)
    + frame(DOWNLOAD, 100_000, 10, flags=JUMP) + steady(20)
    + frame(UPLOAD, -2_000_000_000, 10, flags=JUMP) + steady(10),
    # Negative and extreme settings.
    "negative_settings": header(-3, -1, -2, -5, -4, slack=-1) + steady(100),
    "huge_settings": header(2_147_483_647, -2_147_483_648, 2_147_483_647, -2_147_483_648, 7)
    + steady(30),
    # Malformed frames: short captures, header lengths below 20, length field past the capture.
    "malformed": header(1, 1, 1, 1, 1)
    + b"".join(frame(UPLOAD, 0, 0, caplen=n, prefix=bytes(n)) for n in range(0, 19))
    + b"".join(frame(DOWNLOAD, 1, 0, prefix=bytes(14) + bytes([h]), flags=KEEP_HLEN)
               for h in (0x40, 0x44, 0x45, 0x4f))
    + frame(RAW, 1, 0, caplen=1518, prefix=bytes(range(255)))
    + frame(UPLOAD, 1, 65535, caplen=18),
    # IPv4 and IPv6 behind no tag, one and two (both TPIDs, VLAN ids below and above 0x500),
    # a jumbogram, a wrong version and each frame cut short at every length; IPv6 counts
    # from the second half on.
    "families": header(1, 2, 1, 1, 2)
    + b"".join(frame(UPLOAD, 1, 0, caplen=60, prefix=p, flags=KEEP_HLEN)
               + frame(DOWNLOAD, 0, 0, caplen=n, prefix=p, flags=KEEP_HLEN)
               for p in (tagged([], 0x86DD, ipv6(500)), tagged([(0x8100, 5)], 0x0800, ipv4(300)),
                         tagged([(0x88A8, 0x600), (0x8100, 7)], 0x0800, ipv4(700)))
               for n in range(10, 32))
    + b"".join(frame(UPLOAD, 1, 0, caplen=n, prefix=p, flags=KEEP_HLEN | IPV6)
               for p in (tagged([], 0x86DD, ipv6(500)), tagged([(0x8100, 9)], 0x86DD, ipv6(0, 0)),
                         tagged([(0x88A8, 1), (0x8100, 2)], 0x86DD, ipv6(1200)),
                         tagged([], 0x86DD, ipv6(100, version=4)),
                         tagged([(0x8100, 3)], 0x0800, ipv4(40, 0x44)))
               for n in (12, 16, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30, 60))
    + steady(20),
    # packet_save with byte counts at and near the int limits.
    "extreme_bytes": header(1, 1, 1, 1, 1)
    + direct(1, 2_147_483_647, True, repeat=20) + direct(0, 2_147_483_647, False)
    + direct(1, -2_147_483_648, False, repeat=20) + direct(1, -1, True, repeat=30),
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
