#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Sends hand-made VXLAN or SoftGRE packets from the calling namespace: the
packets a kernel tunnel device would never send (a wrong VNI, a clear flag,
a stranger's source address) come from here.

The inner frame is Ethernet with EtherType 0x88b5 (local experimental), so
that a capture can pick it out by its source MAC address.

With --link the whole frame is written here, outer IPv4 header included,
and sent out of that device: the faults of an outer header that the
kernel's raw socket would not send (a bad checksum, another version, a
length that lies) come from there.
"""
import argparse
import itertools
import socket
import struct


def mac(text):
    return bytes(int(b, 16) for b in text.split(':'))


def csum(data):
    """The Internet checksum of data."""
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def spoil(good):
    """A checksum that is not good, nor zero."""
    bad = good ^ 0x1111
    return bad if bad else 0x2222


def gre_packet(a, inner):
    flags = a.gre_version & 7
    fields = b''
    if a.gre_csum:
        flags |= 0x8000
        fields += b'\0\0\0\0'
    if a.key is not None:
        flags |= 0x2000
        fields += struct.pack('!I', a.key)
    pkt = bytearray(struct.pack('!HH', flags, 0x6558) + fields + inner)
    if a.gre_csum:
        c = csum(bytes(pkt))
        struct.pack_into('!H', pkt, 4, c if a.gre_csum == 'good' else spoil(c))
    return bytes(pkt)


def udp_packet(a, src, dst, inner):
    # flags byte, 24 reserved bits, 24-bit VNI, 8 reserved bits
    vxlan = struct.pack('!B3xI', a.flags, a.vni << 8) + inner
    n = 8 + len(vxlan)
    pkt = bytearray(struct.pack('!HHHH', a.sport, a.dport, n, 0) + vxlan)
    if a.udp_csum != 'zero':
        pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack('!BBH', 0, 17, n)
        c = csum(pseudo + bytes(pkt)) or 0xffff
        struct.pack_into('!H', pkt, 6, c if a.udp_csum == 'good' else spoil(c))
    return bytes(pkt)


def ipv4_header(a, proto, payload_len):
    """The outer header as --ip-version, --ihl, --tot-len and --ip-csum
    ask; an IHL under 5 cuts it short, so that what follows starts where
    the IHL says."""
    hlen = a.ihl * 4
    tot = hlen + payload_len
    if a.tot_len:
        tot = tot + int(a.tot_len[1:]) if a.tot_len[0] == '+' else int(a.tot_len)
    hdr = struct.pack('!BBHHHBBH4s4s', a.ip_version << 4 | a.ihl, 0, tot, 0x5a5a, 0, 64, proto,
                      0, socket.inet_aton(a.src), socket.inet_aton(a.ip_dst or a.dst))
    hdr = bytearray(hdr[:hlen] if hlen < 20 else hdr + bytes(hlen - 20))
    c = csum(bytes(hdr))
    struct.pack_into('!H', hdr, 10, c if a.ip_csum == 'good' else spoil(c))
    return bytes(hdr)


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
    p.add_argument('--udp-csum', choices=('zero', 'good', 'bad'), default='zero')
    p.add_argument('--key', type=int, help='GRE key (none: no key field)')
    p.add_argument('--gre-csum', choices=('good', 'bad'), help='GRE checksum field')
    p.add_argument('--gre-version', type=int, default=0)
    p.add_argument('--tag', type=int, help='802.1Q tag inside the inner frame')
    p.add_argument('--inner-src', default='02:00:00:00:aa:01')
    p.add_argument('--inner-dst', default='ff:ff:ff:ff:ff:ff')
    p.add_argument('--count', type=int, default=3, help='packets to send, 0: until killed')
    p.add_argument('--link', metavar='DEV', help='send whole frames out of DEV')
    p.add_argument('--eth-dst', help='with --link: destination MAC (the gateway\'s)')
    p.add_argument('--ip-dst', help='with --link: destination in the header (default --dst)')
    p.add_argument('--ip-version', type=int, default=4)
    p.add_argument('--ihl', type=int, default=5)
    p.add_argument('--tot-len', help='with --link: total length, or +N beyond the true one')
    p.add_argument('--ip-csum', choices=('good', 'bad'), default='good')
    p.add_argument('--hex', action='store_true', help='print each frame sent, in hex')
    a = p.parse_args()

    inner = mac(a.inner_dst) + mac(a.inner_src)
    if a.tag is not None:
        inner += struct.pack('!HH', 0x8100, a.tag)
    inner += struct.pack('!H', 0x88b5) + b'zqv-ktest'.ljust(46, b'.')

    sends = itertools.repeat(None) if a.count == 0 else range(a.count)
    if a.gre:
        proto, pkt = 47, gre_packet(a, inner)
    else:
        proto, pkt = socket.IPPROTO_UDP, udp_packet(a, a.src, a.ip_dst or a.dst, inner)

    if a.link:
        with open('/sys/class/net/%s/address' % a.link) as f:
            own = mac(f.read().strip())
        pkt = mac(a.eth_dst) + own + b'\x08\x00' + ipv4_header(a, proto, len(pkt)) + pkt
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        s.bind((a.link, 0))
        for _ in sends:
            s.send(pkt)
            if a.hex:
                print(pkt.hex())
        return

    # A raw socket of protocol UDP writes its own UDP header, so that the
    # source port may be one a vxlan device has bound.
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, proto)
    s.bind((a.src, 0))
    for _ in sends:
        s.sendto(pkt, (a.dst, 0))
        if a.hex:
            print(pkt.hex())


if __name__ == '__main__':
    main()
