#!/usr/bin/env python3
"""pcap_sources.py: what --all-stations should make of a classic pcap file, read independently
of the program: the unicast source addresses of its IPv4 and IPv6 frames (EtherType behind up
to two VLAN tags), in the order of their first frame, and the file cut at one address's first
such frame.

  pcap_sources.py list FILE           one address a line, lower case
  pcap_sources.py from FILE MAC OUT   FILE's header, then its records from MAC's first frame on
"""
import struct
import sys


def records(data):
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        yield at, data[at + 16:at + 16 + caplen]
        at += 16 + caplen


def ip_source(frame):
    if len(frame) < 14:
        return None
    at = 12
    kind = frame[at] << 8 | frame[at + 1]
    for _ in range(2):
        if kind not in (0x8100, 0x88A8):
            break
        at += 4
        if len(frame) < at + 2:
            return None
        kind = frame[at] << 8 | frame[at + 1]
    if kind not in (0x0800, 0x86DD) or frame[6] & 1:
        return None
    return ":".join("%02x" % b for b in frame[6:12])


def main():
    data = open(sys.argv[2], "rb").read()
    if sys.argv[1] == "list":
        seen = []
        for _, frame in records(data):
            mac = ip_source(frame)
            if mac and mac not in seen:
                seen.append(mac)
        print("\n".join(seen))
        return
    mac, out = sys.argv[3].lower(), sys.argv[4]
    for at, frame in records(data):
        if ip_source(frame) == mac:
            open(out, "wb").write(data[:24] + data[at:])
            return
    sys.exit("no frame from " + mac)


main()
