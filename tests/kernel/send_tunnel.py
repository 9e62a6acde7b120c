#!/usr/bin/python3
"""Sends hand-made VXLAN or SoftGRE packets from the calling namespace: the
packets a kernel tunnel device would never send (a wrong VNI, a clear flag,
a stranger's source address) come from here.

The inner frame is Ethernet with EtherType 0x88b5 (local experimental), so
that a capture can pick it out by its source MAC address.
"""
import argparse
import socket
import struct


def mac(text):
    return bytes(int(b, 16) for b in text.split(':'))


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--src', required=True, help='local IPv4 address to send from')
    p.add_argument('--dst', required=True, help='the gateway')
    p.add_argument('--gre', action='store_true', help='SoftGRE instead of VXLAN')
    p.add_argument('--vni', type=int, default=100)
    p.add_argument('--flags', type=lambda x: int(x, 0), default=0x08,
                   help='VXLAN flags byte')
    p.add_argument('--sport', type=int, default=50000)
    p.add_argument('--dport', type=int, default=4789)
    p.add_argument('--key', type=int, help='GRE key (none: no key field)')
    p.add_argument('--tag', type=int, help='802.1Q tag inside the inner frame')
    p.add_argument('--inner-src', default='02:00:00:00:aa:01')
    p.add_argument('--inner-dst', default='ff:ff:ff:ff:ff:ff')
    p.add_argument('--count', type=int, default=3)
    a = p.parse_args()

    inner = mac(a.inner_dst) + mac(a.inner_src)
    if a.tag is not None:
        inner += struct.pack('!HH', 0x8100, a.tag)
    inner += struct.pack('!H', 0x88b5) + b'zqv-ktest'.ljust(46, b'.')

    if a.gre:
        # flags and version, protocol type 0x6558, then the key if any
        if a.key is None:
            pkt = struct.pack('!HH', 0, 0x6558) + inner
        else:
            pkt = struct.pack('!HHI', 0x2000, 0x6558, a.key) + inner
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)
        s.bind((a.src, 0))
        dst = (a.dst, 0)
    else:
        # flags byte, 24 reserved bits, 24-bit VNI, 8 reserved bits
        vxlan = struct.pack('!B3xI', a.flags, a.vni << 8) + inner
        # A raw socket writes its own UDP header (checksum 0), so that the
        # source port may be one a vxlan device has bound.
        pkt = struct.pack('!HHHH', a.sport, a.dport, 8 + len(vxlan), 0) + vxlan
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
        s.bind((a.src, 0))
        dst = (a.dst, 0)
    for _ in range(a.count):
        s.sendto(pkt, dst)


if __name__ == '__main__':
    main()
