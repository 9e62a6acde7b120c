#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the demo's frames: hex lines for the script and big.pcap."""
import struct
import sys

def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF

def mac(t):
    return bytes(int(x, 16) for x in t.split(":"))

def ip(a):
    return bytes(int(x) for x in a.split("."))

def ipv4(src, dst, proto, payload, ident=1, frag=0):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, frag, 64, proto, 0, ip(src), ip(dst))
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload

def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload

def eth(dst, src, etype, payload, tag=None):
    h = mac(dst) + mac(src)
    if tag is not None:
        h += struct.pack("!HH", 0x8100, tag)
    return h + struct.pack("!H", etype) + payload

GW, ETH0 = "00:aa:bb:cc:dd:ee", "00:11:22:33:44:55"
LAPTOP, PHONE, PRINTER = "02:00:00:00:0a:01", "02:00:00:00:14:01", "02:00:00:00:0a:09"
SERVER = "02:00:5e:00:00:01"

frames = {
    # A laptop on VLAN 10 sends a query upstream.
    "vlan10_up": eth(SERVER, LAPTOP, 0x0800, ipv4("10.0.10.5", "10.0.10.1", 17, udp(40000, 4000, b"query"))),
    # The answer comes back tagged with VLAN 10.
    "vlan10_down": eth(LAPTOP, SERVER, 0x0800, ipv4("10.0.10.1", "10.0.10.5", 17, udp(4000, 40000, b"answer")), tag=10),
    # An ARP broadcast of VLAN 10 from upstream.
    "vlan10_bcast": eth("ff:ff:ff:ff:ff:ff", SERVER, 0x0806,
                        struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac(SERVER) + ip("10.0.10.1") + bytes(6) + ip("10.0.10.9"), tag=10),
    # A phone on VLAN 20 sends a datagram into the VXLAN tunnel.
    "vxlan20_up": eth(SERVER, PHONE, 0x0800, ipv4("10.0.20.7", "10.0.20.1", 17, udp(5000, 5001, b"hello over vxlan"))),
}
inner_down = eth(PHONE, SERVER, 0x0800, ipv4("10.0.20.1", "10.0.20.7", 17, udp(5001, 5000, b"hello back")))
vx = struct.pack("!II", 0x08000000, 20 << 8) + inner_down
frames["vxlan20_down"] = eth(ETH0, GW, 0x0800, ipv4("192.0.2.1", "198.51.100.2", 17, udp(49999, 4789, vx), ident=7))

for name, f in frames.items():
    print("%s %s" % (name, f.hex()))

# A 3000-byte datagram from the phone: too big for the tunnel, cut into
# inner fragments that each fit.
big = eth(SERVER, PHONE, 0x0800, ipv4("10.0.20.7", "10.0.20.1", 17, udp(5000, 5001, bytes(range(256)) * 11 + bytes(2984 - 2816)), ident=0x4242))
with open(sys.argv[1] if len(sys.argv) > 1 else "big.pcap", "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    out.write(struct.pack("<IIII", 0, 0, len(big), len(big)))
    out.write(big)
