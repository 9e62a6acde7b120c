#!/usr/bin/env python3
"""Checks the UDP source ports of the gateway's VXLAN packets in a pcap.

The gateway takes the port from the inner frame: for IPv4 the kernel's
jhash_3words over source and destination address, read as numbers in
network order, and the protocol; for anything else jhash over the source
MAC; then the low 16 bits with the top two set. Prints one line of counts
and each mismatch; exits 1 on a mismatch or when a kind of frame is
missing from the capture.
"""
import os
import struct
import sys

# The formula as the guest-side tests compute it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from frames import jhash_3words, jhash_short, port_of as port  # noqa: E402


def expected(inner):
    if len(inner) >= 34 and inner[12:14] == b"\x08\x00":
        ip = inner[14:]
        saddr, daddr = struct.unpack("!II", ip[12:20])
        return "ipv4", port(jhash_3words(saddr, daddr, ip[9], 0)), \
            port(jhash_3words(*struct.unpack("<II", ip[12:20]), ip[9], 0))
    return "other", port(jhash_short(inner[6:12], 0)), None


def packets(path):
    with open(path, "rb") as f:
        magic = f.read(24)[:4]
        endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
        while True:
            h = f.read(16)
            if len(h) < 16:
                return
            incl = struct.unpack(endian + "IIII", h)[2]
            yield f.read(incl)


def main():
    pcap, gw_ip = sys.argv[1], sys.argv[2]
    gw = bytes(int(x) for x in gw_ip.split("."))
    counts = {"ipv4": 0, "other": 0}
    other_order = 0
    bad = []
    for frame in packets(pcap):
        if frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        frag = struct.unpack("!H", ip[6:8])[0] & 0x1FFF
        if ip[9] != 17 or ip[12:16] != gw or frag:
            continue
        udp = ip[ihl:]
        sport, dport = struct.unpack("!HH", udp[:4])
        if dport != 4789:
            continue
        kind, want, little = expected(udp[16:])
        counts[kind] += 1
        if little is not None and little != want:
            other_order += 1
        if sport != want:
            bad.append(f"{kind} frame: source port {sport}, want {want}")
    print(f"ipv4 {counts['ipv4']} other {counts['other']} mismatches {len(bad)}"
          f" (ipv4 frames whose little-endian-word hash differs: {other_order})")
    for b in bad[:10]:
        print(b)
    sys.exit(1 if bad or not counts["ipv4"] or not counts["other"] else 0)


if __name__ == "__main__":
    main()
