#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The tunnel's packets as the concentrator's side of the upstream link
received them: each one checked field by field, then the captures of the
two ways of GSO frames held against each other.

sink IP PORT                  accepts one TCP connection on IP:PORT, reads it
                              to its end and prints "BYTES SHA256"
source IP PORT SPORT FILE [N] connects to IP:PORT from port SPORT, sends FILE
                              (its first N bytes) and waits for the close
data N                        the first N bytes of what the TCP client sends
sizes PCAP                    "FRAMES LONGEST": the frames of a capture and
                              the longest as it was on the link, however
                              short the capture's snapshot
check OPTIONS                 checks every capture given with --way, then
                              compares them; a table of the fields that
                              differ from what they should be, and as last
                              line OK or FAIL with the first of them
"""
import argparse
import collections
import hashlib
import os
import random
import socket
import struct
import sys

# Its neighbour, frames.py, has the source-port formula; the guest's root is
# read-only, and the checkout is left as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import want_port  # noqa: E402

ETH_P_IP = 0x0800
ETH_P_8021Q = 0x8100
GRE_KEY = 0x2000
GRE_TEB = 0x6558
IP_DF = 0x4000
IP_MF = 0x2000
TCP_FIN, TCP_SYN, TCP_PSH = 0x01, 0x02, 0x08
# Rows of a table printed per capture, at most.
MAX_ROWS = 30


def sink(ip, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port))
    s.listen(1)
    c, _ = s.accept()
    h = hashlib.sha256()
    n = 0
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        h.update(b)
        n += len(b)
    c.close()
    print(n, h.hexdigest())


def source(ip, port, sport, path, count):
    with open(path, 'rb') as f:
        data = f.read(count) if count else f.read()
    s = socket.socket()
    s.bind(('', sport))
    s.connect((ip, port))
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    # The receiver closes once it has read everything.
    while s.recv(4096):
        pass
    s.close()


def pcap(path):
    """(length on the link, captured bytes) of each frame of a pcap file."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = data[:4]
    if magic in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1'):
        e = '<'
    elif magic in (b'\xa1\xb2\xc3\xd4', b'\xa1\xb2\x3c\x4d'):
        e = '>'
    else:
        raise SystemExit('%s: not a pcap file' % path)
    if len(data) < 24 or struct.unpack(e + 'I', data[20:24])[0] != 1:
        raise SystemExit('%s: not a capture of Ethernet frames' % path)
    off = 24
    while off + 16 <= len(data):
        _, _, incl, orig = struct.unpack(e + 'IIII', data[off:off + 16])
        off += 16
        yield orig, data[off:off + incl]
        off += incl


def data(count):
    """The bytes the TCP client sends: the same on every run, so that a kept
    capture can be checked again."""
    sys.stdout.buffer.write(random.Random('zqv-wire').randbytes(count))


def sizes(path):
    lens = [orig for orig, _ in pcap(path)]
    print(len(lens), max(lens, default=0))


def ones_sum(data):
    """The 16-bit one's complement sum of data, in this machine's byte order:
    a valid checksum makes it 0xffff in either order."""
    if len(data) % 2:
        data = bytes(data) + b'\0'
    s = sum(memoryview(data).cast('H'))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


def csum(data):
    """The Internet checksum of data, as a number read in network order."""
    c = ~ones_sum(data) & 0xffff
    return c if sys.byteorder == 'big' else ((c & 0xff) << 8) | (c >> 8)


def csum_want(data, at):
    """The checksum that belongs in the 16-bit field at offset at."""
    return csum(bytes(data[:at]) + b'\0\0' + bytes(data[at + 2:]))


def u16(b, at):
    return struct.unpack_from('!H', b, at)[0]


def u32(b, at):
    return struct.unpack_from('!I', b, at)[0]


def ip4(b):
    return socket.inet_ntoa(bytes(b))


def mac(b):
    return ':'.join('%02x' % x for x in b)


def hexw(v):
    return '0x%04x' % v if isinstance(v, int) else str(v)


class Want:
    """A wanted value that is no single value: a test and how it reads."""

    def __init__(self, ok, text):
        self.ok, self.text = ok, text

    def __str__(self):
        return self.text


def at_most(n):
    return Want(lambda v: v is not None and v <= n, '<= %d' % n)


class Checks:
    """The rows of what differs from what it should be: (where, field, got, want)."""

    def __init__(self):
        self.rows = []

    def expect(self, where, fields, table):
        for name, want in table:
            got = fields.get(name)
            ok = want.ok(got) if isinstance(want, Want) else got == want
            if not ok:
                self.rows.append((where, name, got, want))

    def fail(self, where, name, got, want):
        self.rows.append((where, name, got, want))

    def table(self, title, out):
        if not self.rows:
            return
        print('%s: %d fields differ from what they should be:' % (title, len(self.rows)), file=out)
        print('  %-14s %-34s %-24s %s' % ('packet', 'field', 'got', 'want'), file=out)
        for where, name, got, want in self.rows[:MAX_ROWS]:
            print('  %-14s %-34s %-24s %s' % (where, name, show(name, got), show(name, want)),
                  file=out)
        if len(self.rows) > MAX_ROWS:
            print('  ... and %d more' % (len(self.rows) - MAX_ROWS), file=out)


HEX_FIELDS = ('checksum', 'flags', 'protocol', 'ethertype')


def show(name, v):
    if isinstance(v, int) and not isinstance(v, bool) and any(w in name for w in HEX_FIELDS):
        return hexw(v)
    return str(v)


# The fields in which every packet of a kind is alike in both ways; what
# depends on a packet's size, its place in the stream or the connection
# (lengths, IDs, DF and fragment offsets, checksums, sequence numbers,
# windows, timestamps, PSH) is checked per packet instead.
SAME_FIELDS = (
    'outer version', 'outer ihl', 'outer tos', 'outer ttl', 'outer protocol',
    'outer source', 'outer destination',
    'udp source port', 'udp destination port', 'udp checksum', 'vxlan flags',
    'vxlan reserved', 'vni', 'gre flags and version', 'gre protocol', 'gre key',
    'inner eth destination', 'inner eth source', 'inner 802.1Q tag', 'inner ethertype',
    'inner version', 'inner ihl', 'inner tos', 'inner DF', 'inner ttl',
    'inner protocol', 'inner source', 'inner destination',
    'tcp source port', 'tcp destination port', 'tcp data offset', 'tcp flags',
    'tcp options',
)


class Datagram:
    """An outer IPv4 datagram, reassembled when the IP layer cut it."""

    def __init__(self, where, ident, df, parts):
        self.where, self.ident, self.df = where, ident, df
        self.payload = b''.join(p for _, p in sorted(parts))
        self.length = 20 + len(self.payload)


# A TCP segment of the stream: its (first) packet, the outer length when it
# went whole with DF (else 0), its sequence number, flags and payload.
Segment = collections.namedtuple('Segment', 'packet outer seq flags payload')


class Capture:
    """One way's capture: its datagrams, flows and what they carry."""

    def __init__(self, label, path, upmac, concmac, o):
        self.label, self.o = label, o
        self.upmac, self.concmac = upmac.lower(), concmac.lower()
        self.ck = Checks()
        self.frames = 0
        self.sigs = {}          # kind -> {signature: first packet}
        self.ports = {}         # VXLAN: inner flow -> UDP source ports
        self.outer_ids = []     # (packet, ID) per datagram, in capture order
        self.tcp = []           # Segment of each packet of the stream
        self.isn = None
        self.pings = {}         # inner ID -> [(offset, MF, bytes, outer length, packet)]
        self.others = 0
        frags = {}
        for n, (orig, frame) in enumerate(pcap(path), 1):
            self.frames += 1
            d = self.outer(n, orig, frame, frags)
            if d:
                self.datagram(d)
        for ident, fr in sorted(frags.items()):
            self.ck.fail(fr['first'], 'outer fragments', 'ID %d incomplete' % ident, 'all of them')

    def outer(self, n, orig, frame, frags):
        """The datagram that packet n completes, if any."""
        o, ck = self.o, self.ck
        if orig != len(frame):
            ck.fail(n, 'captured length', len(frame), orig)
            return None
        if len(frame) < 34:
            ck.fail(n, 'frame length', len(frame), '>= 34')
            return None
        ip = frame[14:]
        ihl = (ip[0] & 0xf) * 4
        fo = u16(ip, 6)
        f = {
            'outer eth destination': mac(frame[0:6]),
            'outer eth source': mac(frame[6:12]),
            'outer ethertype': u16(frame, 12),
            'outer version': ip[0] >> 4,
            'outer ihl': ip[0] & 0xf,
            'outer tos': ip[1],
            'outer total length': u16(ip, 2),
            'outer reserved flag': fo >> 15,
            'outer ttl': ip[8],
            'outer protocol': ip[9],
            'outer header checksum': u16(ip, 10),
            'outer source': ip4(ip[12:16]),
            'outer destination': ip4(ip[16:20]),
        }
        ck.expect(n, f, (
            ('outer eth destination', self.concmac),
            ('outer eth source', self.upmac),
            ('outer ethertype', ETH_P_IP),
            ('outer version', 4),
            ('outer ihl', 5),
            ('outer tos', 0),
            ('outer total length', len(ip)),
            ('outer total length', at_most(o.mtu)),
            ('outer reserved flag', 0),
            ('outer ttl', 64),
            ('outer protocol', 17 if o.encap == 'vxlan' else 47),
            ('outer header checksum', csum_want(ip[:ihl], 10)),
            ('outer source', o.gw),
            ('outer destination', o.conc),
        ))
        if ihl < 20 or f['outer total length'] != len(ip):
            return None
        ident, payload = u16(ip, 4), ip[ihl:]
        if not fo & (IP_MF | 0x1fff):
            return Datagram(n, ident, bool(fo & IP_DF), [(0, payload)])
        # Only the IP layer cuts a datagram: one that was sent without DF.
        ck.expect(n, {'outer DF of a fragment': int(bool(fo & IP_DF))},
                  (('outer DF of a fragment', 0),))
        fr = frags.setdefault(ident, {'first': n, 'parts': [], 'end': None})
        off = (fo & 0x1fff) * 8
        fr['parts'].append((off, payload))
        if not fo & IP_MF:
            fr['end'] = off + len(payload)
        parts = sorted(fr['parts'])
        at = 0
        for off, p in parts:
            if off != at:
                return None
            at += len(p)
        if at != fr['end']:
            return None
        del frags[ident]
        return Datagram(fr['first'], ident, False, parts)

    def datagram(self, d):
        o, ck, n = self.o, self.ck, d.where
        self.outer_ids.append((n, d.ident))
        # DF as designed: a packet that fits goes with DF, one that does not
        # is cut by the IP layer, and only when its inner packet may not be.
        ck.expect(n, {'outer DF': int(d.df)}, (('outer DF', int(d.length <= o.mtu)),))
        f = {}
        if o.encap == 'vxlan':
            inner = self.vxlan(d, f)
        else:
            inner = self.gre(d, f)
        if inner is None:
            return
        kind = self.inner(d, inner, f)
        if o.encap == 'vxlan':
            ck.expect(n, f, (('udp source port', want_port(inner)),))
            if 'inner source' in f:
                flow = (f['inner source'], f['inner destination'], f['inner protocol'])
            else:
                flow = ('mac', f.get('inner eth source'))
            self.ports.setdefault(flow, set()).add(f['udp source port'])
        if d.length > o.mtu:
            # Too big with DF clear inside: should have been cut inside.
            ck.expect(n, f, (('inner DF', Want(lambda v: v in (None, 1), 'set, or no IPv4')),))
        if kind:
            sig = tuple((k, f[k]) for k in SAME_FIELDS if k in f)
            self.sigs.setdefault(kind, {}).setdefault(sig, n)

    def vxlan(self, d, f):
        o, b = self.o, d.payload
        if len(b) < 16 + 14:
            self.ck.fail(d.where, 'udp length', len(b), '>= 30')
            return None
        f.update({
            'udp source port': u16(b, 0),
            'udp destination port': u16(b, 2),
            'udp length': u16(b, 4),
            'udp checksum': u16(b, 6),
            'vxlan flags': b[8],
            'vxlan reserved': (u32(b, 8) & 0xffffff) << 8 | b[15],
            'vni': u32(b, 12) >> 8,
        })
        self.ck.expect(d.where, f, (
            ('udp destination port', 4789),
            ('udp length', len(b)),
            ('udp checksum', 0),
            ('vxlan flags', 0x08),
            ('vxlan reserved', 0),
            ('vni', o.vni),
        ))
        return b[16:]

    def gre(self, d, f):
        o, b = self.o, d.payload
        hlen = 8 if o.key else 4
        if len(b) < hlen + 14:
            self.ck.fail(d.where, 'gre length', len(b), '>= %d' % (hlen + 14))
            return None
        f.update({'gre flags and version': u16(b, 0), 'gre protocol': u16(b, 2)})
        table = [('gre flags and version', GRE_KEY if o.key else 0), ('gre protocol', GRE_TEB)]
        if o.key:
            f['gre key'] = u32(b, 4)
            table.append(('gre key', o.key))
        self.ck.expect(d.where, f, table)
        return b[hlen:]

    def inner(self, d, fr, f):
        """Checks the inner frame; the kind of packet it is for the
        comparison, or None."""
        o, ck, n = self.o, self.ck, d.where
        f['inner eth destination'] = mac(fr[0:6])
        f['inner eth source'] = mac(fr[6:12])
        et, l2 = u16(fr, 12), 14
        if et == ETH_P_8021Q:
            f['inner 802.1Q tag'] = u16(fr, 14)
            et, l2 = u16(fr, 16), 18
        else:
            f['inner 802.1Q tag'] = None
        f['inner ethertype'] = et
        ck.expect(n, f, (('inner eth source', o.client_mac), ('inner 802.1Q tag', o.tag or None)))
        if et != ETH_P_IP:
            self.others += 1
            return None
        ip = fr[l2:]
        if len(ip) < 20:
            ck.fail(n, 'inner IPv4 header', len(ip), '>= 20 bytes')
            return None
        ihl = (ip[0] & 0xf) * 4
        tot = u16(ip, 2)
        fo = u16(ip, 6)
        f.update({
            'inner version': ip[0] >> 4,
            'inner ihl': ip[0] & 0xf,
            'inner tos': ip[1],
            'inner total length': tot,
            'inner DF': int(bool(fo & IP_DF)),
            'inner ttl': ip[8],
            'inner protocol': ip[9],
            'inner header checksum': u16(ip, 10),
            'inner source': ip4(ip[12:16]),
            'inner destination': ip4(ip[16:20]),
        })
        # Only a frame padded to the Ethernet minimum has more than its packet.
        whole = len(ip) if len(fr) > 60 else Want(lambda v: 20 <= v <= len(ip), '<= %d' % len(ip))
        ck.expect(n, f, (
            ('inner eth destination', o.server_mac),
            ('inner version', 4),
            ('inner ihl', 5),
            ('inner tos', 0),
            ('inner total length', whole),
            ('inner ttl', 64),
            ('inner header checksum', csum_want(ip[:ihl], 10)),
            ('inner source', o.client),
            ('inner destination', o.server),
        ))
        if ihl != 20 or not 20 <= tot <= len(ip):
            return None
        ip = ip[:tot]
        if ip[9] == 1:
            self.pings.setdefault(u16(ip, 4), []).append(
                ((fo & 0x1fff) * 8, bool(fo & IP_MF), ip[20:], 20 + len(ip), n))
            return 'ping'
        if ip[9] != 6 or fo & (IP_MF | 0x1fff):
            self.others += 1
            return None
        return self.tcp_segment(d, ip, f)

    def tcp_segment(self, d, ip, f):
        o, ck, n = self.o, self.ck, d.where
        t = ip[20:]
        if len(t) < 20:
            ck.fail(n, 'tcp header', len(t), '>= 20 bytes')
            return None
        sport, dport = u16(t, 0), u16(t, 2)
        if (sport, dport) != (o.client_port, o.server_port):
            # Another connection's (the earlier probe's, say).
            self.others += 1
            return None
        doff = (t[12] >> 4) * 4
        flags = t[13]
        f.update({
            'tcp source port': sport,
            'tcp destination port': dport,
            'tcp data offset': doff,
            'tcp flags': flags & ~TCP_PSH,
            'tcp options': options(t[20:doff]),
            'tcp checksum': u16(t, 16),
        })
        pseudo = ip[12:20] + struct.pack('!BBH', 0, 6, len(t))
        want = csum_want(pseudo + t, 12 + 16)
        ck.expect(n, f, (('tcp checksum', want), ('tcp data offset', at_most(len(t)))))
        seq = u32(t, 4)
        if flags & TCP_SYN:
            self.isn = seq
        self.tcp.append(Segment(n, d.length if d.df else 0, seq, flags, t[doff:]))
        return 'tcp'


def options(b):
    """The kinds of TCP options, in their order."""
    kinds, i = [], 0
    while i < len(b):
        k = b[i]
        kinds.append(k)
        if k == 0:
            break
        if k == 1:
            i += 1
            continue
        if i + 1 >= len(b) or b[i + 1] < 2:
            kinds.append('bad')
            break
        i += b[i + 1]
    return tuple(kinds)


def increasing(ck, ids, what):
    """IDs of a 16-bit counter in capture order: all distinct, each one
    after the one before."""
    seen = {}
    for n, i in ids:
        if i in seen:
            ck.fail(n, what, i, 'other than that of packet %d' % seen[i])
        seen[i] = n
    for (_, a), (n, b) in zip(ids, ids[1:]):
        if not 0 < (b - a) & 0xffff < 0x8000:
            ck.fail(n, what, b, 'after %d' % a)


class Stream:
    """The TCP payload of a capture put back together by sequence number."""

    def __init__(self, cap, data):
        ck = cap.ck
        self.full = 0
        self.outer = set()      # outer lengths of the full segments
        self.hist = {}
        if cap.isn is None:
            ck.fail('-', 'tcp SYN', 'none captured', 'one')
            return
        buf = bytearray(len(data))
        have = bytearray(len(data))
        fin = None
        for n, outer, seq, flags, p in cap.tcp:
            rel = (seq - cap.isn - 1) & 0xffffffff
            if flags & TCP_SYN:
                continue
            if flags & TCP_FIN:
                fin = rel + len(p)
            if not p:
                continue
            if rel + len(p) > len(data):
                ck.fail(n, 'tcp sequence', rel, 'within %d bytes' % len(data))
                continue
            old = have[rel:rel + len(p)]
            if any(old):
                # A retransmission carries what it carried the first time.
                for i, h in enumerate(old):
                    if h and buf[rel + i] != p[i]:
                        ck.fail(n, 'tcp resent byte', rel + i, 'as sent before')
                        break
            buf[rel:rel + len(p)] = p
            have[rel:rel + len(p)] = b'\1' * len(p)
            if outer:
                self.hist[len(p)] = self.hist.get(len(p), 0) + 1
        missing = have.find(0)
        if missing >= 0:
            ck.fail('-', 'tcp stream', 'hole at byte %d' % missing, '%d bytes' % len(data))
        elif buf != data:
            at = next(i for i in range(len(data)) if buf[i] != data[i])
            ck.fail('-', 'tcp stream', 'differs at byte %d' % at, 'the bytes sent')
        if fin != len(data):
            ck.fail('-', 'tcp FIN at', fin, len(data))
        self.full = max(self.hist, default=0)
        self.outer = {s.outer for s in cap.tcp if s.outer and len(s.payload) == self.full}
        whole_bytes = sum(k * v for k, v in self.hist.items())
        # Most of the stream went in segments of the gateway's GSO path: a
        # client frame that was no GSO frame and did not fit went out in
        # outer fragments instead.
        if whole_bytes * 4 < len(data) * 3:
            ck.fail('-', 'tcp bytes in whole packets', whole_bytes, '>= 3/4 of %d' % len(data))


class Pings:
    """The echo requests of a capture, put back together from their inner
    fragments."""

    def __init__(self, cap):
        ck, o = cap.ck, cap.o
        self.layouts = []
        self.tails = set()
        for ident, parts in sorted(cap.pings.items(), key=lambda kv: kv[1][0][4]):
            parts.sort()
            n = parts[0][4]
            at, body = 0, b''
            for off, mf, b, _, pn in parts:
                if off != at:
                    ck.fail(pn, 'inner fragment offset', off, at)
                    break
                at += len(b)
                body += b
            else:
                if parts[-1][1]:
                    ck.fail(n, 'inner fragments', 'no last one', 'MF clear on the last')
                elif len(body) != o.ping_size + 8:
                    ck.fail(n, 'ICMP length', len(body), o.ping_size + 8)
                elif body[0] != 8 or ones_sum(body) != 0xffff:
                    ck.fail(n, 'ICMP type and checksum', '%d 0x%04x' % (body[0], u16(body, 2)),
                            '8 0x%04x' % csum_want(body, 2))
                else:
                    # The echo's own data after its timestamp, alike in every echo.
                    self.tails.add(hashlib.sha256(body[8 + 16:]).hexdigest()[:16])
            self.layouts.append(tuple((off, mf, len(b), olen) for off, mf, b, olen, _ in parts))
        if len(self.layouts) != o.pings:
            ck.fail('-', 'echo requests', len(self.layouts), o.pings)


def check_capture(cap, data):
    stream = Stream(cap, data)
    pings = Pings(cap)
    increasing(cap.ck, cap.outer_ids, 'outer IP ID')
    for flow, ports in cap.ports.items():
        if len(ports) != 1:
            cap.ck.fail('-', 'udp source port of %s' % '/'.join(map(str, flow)),
                        sorted(ports), 'one for the flow')
    return stream, pings


def summary(cap, stream, pings):
    segs = sum(1 for x in cap.tcp if x.payload)
    whole = sum(stream.hist.values())
    ids = [i for _, i in cap.outer_ids]
    ones = sum(1 for a, b in zip(ids, ids[1:]) if (b - a) & 0xffff == 1)
    return ('%s: %d packets: %d TCP segments, %d whole (full %d bytes, outer %s), '
            '%d echoes in %s fragments, %d other; outer ID +1 in %d of %d steps' %
            (cap.label, cap.frames, segs, whole, stream.full,
             ','.join(map(str, sorted(stream.outer))) or '-', len(pings.layouts),
             '+'.join(str(len(x)) for x in pings.layouts) or '-', cap.others,
             ones, max(len(ids) - 1, 0)))


def compare(caps, results):
    """What must be alike between the ways: a table of the differences."""
    ck = Checks()
    a, b = caps[0], caps[1]
    (sa, pa), (sb, pb) = results[0], results[1]
    for kind in sorted(set(a.sigs) | set(b.sigs)):
        sig_a, sig_b = a.sigs.get(kind, {}), b.sigs.get(kind, {})
        for sig in sig_a:
            if sig not in sig_b:
                ck.fail('%s:%d' % (a.label, sig_a[sig]), '%s packet' % kind,
                        differ(sig, sig_b), 'one alike in %s' % b.label)
        for sig in sig_b:
            if sig not in sig_a:
                ck.fail('%s:%d' % (b.label, sig_b[sig]), '%s packet' % kind,
                        differ(sig, sig_a), 'one alike in %s' % a.label)
    flows = [(a.o.client, a.o.server, 6), (a.o.client, a.o.server, 1)]
    if a.o.encap == 'vxlan':
        for flow in sorted(set(a.ports) & set(b.ports) | set(flows), key=str):
            if a.ports.get(flow) != b.ports.get(flow):
                ck.fail('-', 'udp source port of %s' % '/'.join(map(str, flow)),
                        sorted(b.ports.get(flow, ())), sorted(a.ports.get(flow, ())))
    if sa.full != sb.full:
        ck.fail('-', 'tcp full segment payload', sb.full, sa.full)
    if sa.outer != sb.outer:
        ck.fail('-', 'outer length of a full segment', sorted(sb.outer), sorted(sa.outer))
    if pa.layouts != pb.layouts:
        ck.fail('-', 'echo fragments (offset MF bytes outer)', pb.layouts[:1], pa.layouts[:1])
    if len(pa.tails | pb.tails) != 1:
        ck.fail('-', 'echo data', sorted(pb.tails), sorted(pa.tails))
    return ck


def differ(sig, others):
    """The fields of sig in which the nearest of others differs."""
    if not others:
        return 'none of its kind'
    d = dict(sig)
    best = min(others, key=lambda s: sum(1 for k, v in s if d.get(k) != v))
    o = dict(best)
    return ', '.join('%s %s (there %s)' % (k, show(k, d.get(k)), show(k, o.get(k)))
                     for k in SAME_FIELDS if d.get(k) != o.get(k))


def check(o):
    with open(o.data, 'rb') as f:
        data = f.read()
    caps, results, failed = [], [], []
    for label, path, upmac, concmac in o.way:
        cap = Capture(label, path, upmac, concmac, o)
        res = check_capture(cap, data)
        caps.append(cap)
        results.append(res)
        print(summary(cap, *res))
        cap.ck.table(label, sys.stdout)
        if cap.ck.rows:
            failed.append((label, cap.ck.rows[0]))
    if len(caps) == 2:
        ck = compare(caps, results)
        ck.table('%s against %s' % (caps[0].label, caps[1].label), sys.stdout)
        if ck.rows:
            failed.append(('both', ck.rows[0]))
    if failed:
        label, (where, name, got, want) = failed[0]
        print('FAIL: %s, packet %s: %s: %s, want %s' %
              (label, where, name, show(name, got), show(name, want)))
        return 1
    print('OK: %s' % ' and '.join(c.label for c in caps))
    return 0


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ''
    if cmd == 'sink':
        sink(sys.argv[2], int(sys.argv[3]))
    elif cmd == 'source':
        source(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
               int(sys.argv[6]) if len(sys.argv) > 6 else 0)
    elif cmd == 'data':
        data(int(sys.argv[2]))
    elif cmd == 'sizes':
        sizes(sys.argv[2])
    elif cmd == 'check':
        p = argparse.ArgumentParser(prog='wire_compare.py check')
        p.add_argument('--encap', choices=('vxlan', 'softgre'), required=True)
        p.add_argument('--vni', type=int, default=0)
        p.add_argument('--key', type=int, default=0)
        p.add_argument('--tag', type=int, default=0, help='inner 802.1Q tag, 0 for none')
        p.add_argument('--mtu', type=int, required=True)
        p.add_argument('--gw', required=True)
        p.add_argument('--conc', required=True)
        p.add_argument('--client', required=True)
        p.add_argument('--server', required=True)
        p.add_argument('--client-mac', required=True, type=str.lower)
        p.add_argument('--server-mac', required=True, type=str.lower)
        p.add_argument('--client-port', type=int, required=True)
        p.add_argument('--server-port', type=int, required=True)
        p.add_argument('--data', required=True, help='what the TCP client sent')
        p.add_argument('--pings', type=int, required=True)
        p.add_argument('--ping-size', type=int, required=True)
        p.add_argument('--way', nargs=4, action='append', required=True,
                       metavar=('LABEL', 'PCAP', 'UP_MAC', 'CONC_MAC'))
        sys.exit(check(p.parse_args(sys.argv[2:])))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main()
