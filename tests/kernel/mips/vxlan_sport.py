#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks the UDP source ports of the gateway's VXLAN packets in a pcap.

The gateway takes the port from the inner frame: for IPv4 the kernel's
jhash_3words over source and destination address, read as numbers in
network order, and the protocol; for anything else jhash over the source
MAC; then the low 16 bits with the top two set. Prints one line of counts
and each mismatch; exits 1 on a mismatch or when a kind of frame is
missing from the capture.
"""
import os
import sys

# The capture and the formula as the guest-side tests read them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from frames import is_ipv4, packets, vxlan, want_port  # noqa: E402


def main():
    pcap, gw_ip = sys.argv[1], sys.argv[2]
    counts = {"ipv4": 0, "other": 0}
    other_order = 0
    bad = []
    for _, frame in packets(pcap):
        v = vxlan(frame)
        if not v or v[0] != gw_ip:
            continue
        _, sport, inner = v
        kind = "ipv4" if is_ipv4(inner) else "other"
        want = want_port(inner)
        counts[kind] += 1
        if kind == "ipv4" and want_port(inner, "little") != want:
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
