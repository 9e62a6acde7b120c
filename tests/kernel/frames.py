#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Client frames and what the gateway made of them.

send DEV SRC_MAC LEN...      one frame per LEN (bytes with the Ethernet
                             header), broadcast, EtherType 0x88b5, sent raw
                             out of DEV in the calling namespace
ports PCAP [ORDER]           one line per VXLAN packet of a capture taken
                             on the concentrator's underlay:
                               ipv4 SRC DST PROTO SPORT WANT
                               mac MAC SPORT WANT
                             WANT is the source port the gateway's formula
                             gives with the inner addresses read as 32-bit
                             words in byte order ORDER (big, little or
                             native: this machine's; default big)
sources PCAP                 one line per VXLAN packet: TIME OUTER_SRC
beat DEV SRC_MAC INTERVAL    a 60-byte frame as send makes every INTERVAL
                             seconds until killed
hold DEV                     the frames DEV receives from when it prints
                             "ready" until its stdin closes, one line of
                             hex each, read only then: a packet socket
                             without a ring keeps each frame as the
                             kernel shared it, so that a later write into
                             it by the receive path shows
"""
import socket
import struct
import sys


def rol32(x, k):
    return ((x << k) | (x >> (32 - k))) & 0xffffffff


def jhash_final(a, b, c):
    m = 0xffffffff
    c ^= b; c = (c - rol32(b, 14)) & m
    a ^= c; a = (a - rol32(c, 11)) & m
    b ^= a; b = (b - rol32(a, 25)) & m
    c ^= b; c = (c - rol32(b, 16)) & m
    a ^= c; a = (a - rol32(c, 4)) & m
    b ^= a; b = (b - rol32(a, 14)) & m
    c ^= b; c = (c - rol32(b, 24)) & m
    return c


JHASH_INITVAL = 0xdeadbeef


def jhash_3words(a, b, c, initval):
    iv = (initval + JHASH_INITVAL + (3 << 2)) & 0xffffffff
    return jhash_final((a + iv) & 0xffffffff, (b + iv) & 0xffffffff, (c + iv) & 0xffffffff)


def jhash_short(key, initval):
    """The kernel's jhash for keys of 1 to 12 bytes: the tail only."""
    assert 0 < len(key) <= 12
    a = b = c = (JHASH_INITVAL + len(key) + initval) & 0xffffffff
    k = key.ljust(12, b'\0')
    a = (a + int.from_bytes(k[0:4], 'little')) & 0xffffffff
    b = (b + int.from_bytes(k[4:8], 'little')) & 0xffffffff
    c = (c + int.from_bytes(k[8:12], 'little')) & 0xffffffff
    return jhash_final(a, b, c)


def port_of(h):
    return (h & 0xffff) | 0xc000


def packets(path):
    """(time, frame) of each packet of a pcap file with Ethernet frames."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = data[:4]
    if magic in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1'):
        e = '<'
    elif magic in (b'\xa1\xb2\xc3\xd4', b'\xa1\xb2\x3c\x4d'):
        e = '>'
    else:
        raise SystemExit('%s: not a pcap file' % path)
    nano = magic in (b'\x4d\x3c\xb2\xa1', b'\xa1\xb2\x3c\x4d')
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(e + 'IIII', data[off:off + 16])
        off += 16
        yield sec + frac / (1e9 if nano else 1e6), data[off:off + incl]
        off += incl


def vxlan(frame):
    """(outer source, UDP source port, inner frame) of a VXLAN packet, or None;
    a later fragment has no UDP header to read."""
    if len(frame) < 14 + 20 or frame[12:14] != b'\x08\x00':
        return None
    ihl = (frame[14] & 0xf) * 4
    if frame[14 + 9] != 17 or struct.unpack('!H', frame[14 + 6:14 + 8])[0] & 0x1fff:
        return None
    udp = 14 + ihl
    sport, dport = struct.unpack('!HH', frame[udp:udp + 4])
    if dport != 4789:
        return None
    return socket.inet_ntoa(frame[14 + 12:14 + 16]), sport, frame[udp + 16:]


def is_ipv4(inner):
    return inner[12:14] == b'\x08\x00' and len(inner) >= 34


def want_port(inner, order='big'):
    """The source port the formula gives for an inner frame, its addresses
    read as words in byte order ORDER."""
    if is_ipv4(inner):
        ip = inner[14:34]
        return port_of(jhash_3words(int.from_bytes(ip[12:16], order),
                                    int.from_bytes(ip[16:20], order), ip[9], 0))
    return port_of(jhash_short(inner[6:12], 0))


def ports(path, order):
    if order == 'native':
        order = sys.byteorder
    for _, frame in packets(path):
        v = vxlan(frame)
        if not v:
            continue
        _, sport, inner = v
        want = want_port(inner, order)
        if is_ipv4(inner):
            ip = inner[14:34]
            print('ipv4', socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), ip[9], sport, want)
        else:
            print('mac', ':'.join('%02x' % b for b in inner[6:12]), sport, want)


def sources(path):
    for t, frame in packets(path):
        v = vxlan(frame)
        if v:
            print('%.3f %s' % (t, v[0]))


def send(dev, src, lens):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((dev, 0))
    head = b'\xff' * 6 + bytes(int(b, 16) for b in src.split(':')) + b'\x88\xb5'
    for n in lens:
        s.send(head + b'zqv-ktest'.ljust(n - len(head), b'.'))


def beat(dev, src, interval):
    import time
    while True:
        send(dev, src, [60])
        time.sleep(interval)


def hold(dev):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((dev, 0))
    print('ready', flush=True)
    sys.stdin.read()
    s.setblocking(False)
    while True:
        try:
            frame, addr = s.recvfrom(65535)
        except BlockingIOError:
            break
        if addr[2] != socket.PACKET_OUTGOING:
            print(frame.hex())


def main():
    cmd = sys.argv[1]
    if cmd == 'send':
        send(sys.argv[2], sys.argv[3], [int(n) for n in sys.argv[4:]])
    elif cmd == 'ports':
        ports(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else 'big')
    elif cmd == 'beat':
        beat(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif cmd == 'sources':
        sources(sys.argv[2])
    elif cmd == 'hold':
        hold(sys.argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main()
