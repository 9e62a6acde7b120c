#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A SoftGRE concentrator in user space, for a host kernel without gretap.

Ethernet over GRE between a raw IPPROTO_GRE socket and a tap device: the
host's IP stack behind the tap answers as the server, and fragments and
reassembles the outer packets as a gretap device would. With --vlan the
inner 802.1Q tag is taken off on the way in and put on on the way out, as a
VLAN sub-interface of gretap would. Counts what it took and what it refused
into --stats at SIGTERM.
"""
import argparse
import fcntl
import os
import select
import signal
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
GRE_CSUM, GRE_KEY, GRE_SEQ = 0x8000, 0x2000, 0x1000
ETH_P_TEB = 0x6558
ETH_P_8021Q = 0x8100
IP_MTU_DISCOVER, IP_PMTUDISC_DONT = 10, 0


def parse_gre(pkt, key, vlan, stats):
    """The inner frame of one received IPv4 packet, or None to drop it."""
    ihl = (pkt[0] & 0x0F) * 4
    gre = pkt[ihl:]
    if len(gre) < 4:
        stats["rx_short"] += 1
        return None
    flags, proto = struct.unpack("!HH", gre[:4])
    if flags & 0x0007 or proto != ETH_P_TEB:
        stats["rx_not_teb"] += 1
        return None
    # The gateway sends the key and nothing else.
    if flags & (GRE_CSUM | GRE_SEQ) or flags & 0x4FF8:
        stats["rx_odd_flags"] += 1
    off = 4 + (4 if flags & GRE_CSUM else 0)
    got = None
    if flags & GRE_KEY:
        (got,) = struct.unpack("!I", gre[off:off + 4])
        off += 4
    if flags & GRE_SEQ:
        off += 4
    if got != key:
        stats["rx_bad_key"] += 1
        return None
    frame = gre[off:]
    if len(frame) < 14:
        stats["rx_short"] += 1
        return None
    tagged = struct.unpack("!H", frame[12:14])[0] == ETH_P_8021Q
    if vlan:
        if not tagged or (struct.unpack("!H", frame[14:16])[0] & 0x0FFF) != vlan:
            stats["rx_bad_tag"] += 1
            return None
        frame = frame[:12] + frame[16:]
    elif tagged:
        stats["rx_bad_tag"] += 1
        return None
    stats["rx"] += 1
    return frame


def gre_header(key):
    if key is None:
        return struct.pack("!HH", 0, ETH_P_TEB)
    return struct.pack("!HHI", GRE_KEY, ETH_P_TEB, key)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--local", required=True)
    ap.add_argument("--remote", required=True)
    ap.add_argument("--key", type=int, default=None)
    ap.add_argument("--vlan", type=int, default=0)
    ap.add_argument("--tap", default="gt0")
    ap.add_argument("--ready", required=True, help="file written once the tap exists")
    ap.add_argument("--stats", required=True)
    a = ap.parse_args()

    tap = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tap, TUNSETIFF, struct.pack("16sH", a.tap.encode(), IFF_TAP | IFF_NO_PI))
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE)
    sock.bind((a.local, 0))
    sock.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
    stats = {k: 0 for k in ("rx", "rx_short", "rx_not_teb", "rx_odd_flags", "rx_bad_key",
                            "rx_bad_tag", "tx")}

    def stop(*_):
        with open(a.stats, "w") as f:
            for k, v in stats.items():
                f.write(f"{k} {v}\n")
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    hdr = gre_header(a.key)
    with open(a.ready, "w") as f:
        f.write("ready\n")
    while True:
        r, _, _ = select.select([tap, sock], [], [])
        if sock in r:
            pkt, (src, _) = sock.recvfrom(65535)
            if src == a.remote:
                frame = parse_gre(pkt, a.key, a.vlan, stats)
                if frame is not None:
                    os.write(tap, frame)
        if tap in r:
            frame = os.read(tap, 65535)
            if a.vlan:
                frame = frame[:12] + struct.pack("!HH", ETH_P_8021Q, a.vlan) + frame[12:]
            sock.sendto(hdr + frame, (a.remote, 0))
            stats["tx"] += 1


if __name__ == "__main__":
    main()
