#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A slow reader of one of zqv_brel's dumps (DUMP_MACS, or LIST_TUNNELS with
--tunnels): starts it, reads the first datagram only and says how many
entries it held ("first N"), keeps the socket with the dump half done until
a line arrives on stdin, then reads the rest and says "total N unique M
intr I", I being 1 when a message or NLMSG_DONE carried NLM_F_DUMP_INTR.
--keys FILE gets each entry's key, one a line in the order they came: the
MAC address, or the VLAN id. --bufsize N reads N bytes at a time, which is
also about the size of the parts the kernel makes.
"""
import argparse
import socket
import struct
import sys

NETLINK_GENERIC = 16
GENL_ID_CTRL = 0x10
CTRL_CMD_GETFAMILY = 3
CTRL_ATTR_FAMILY_ID = 1
CTRL_ATTR_FAMILY_NAME = 2
NLM_F_REQUEST = 0x1
NLM_F_DUMP_INTR = 0x10
NLM_F_DUMP = 0x300
NLMSG_ERROR = 2
NLMSG_DONE = 3
ZQV_CMD_DUMP_MACS = 2
ZQV_CMD_LIST_TUNNELS = 7
ZQV_ATTR_MAC_ADDR = 2
ZQV_ATTR_VLAN_ID = 9


def messages(data):
    """(type, flags, payload after the nlmsghdr) of each message in a datagram."""
    off = 0
    while off + 16 <= len(data):
        length, mtype, flags = struct.unpack_from('=IHH', data, off)
        yield mtype, flags, data[off + 16:off + length]
        off += (length + 3) & ~3


def attrs(payload):
    """{type: value} of the attributes behind a 4-byte genl header."""
    out = {}
    off = 4
    while off + 4 <= len(payload):
        length, atype = struct.unpack_from('=HH', payload, off)
        out[atype & 0x3fff] = payload[off + 4:off + length]
        off += (length + 3) & ~3
    return out


def request(sock, family, cmd, version, flags, seq, body=b''):
    hdr = struct.pack('=IHHII', 16 + 4 + len(body), family, NLM_F_REQUEST | flags, seq, 0)
    sock.send(hdr + struct.pack('=BBH', cmd, version, 0) + body)


def key_of(entry, tunnels):
    if tunnels:
        return str(struct.unpack('=H', entry[ZQV_ATTR_VLAN_ID][:2])[0])
    return ':'.join(f'{b:02x}' for b in entry[ZQV_ATTR_MAC_ADDR])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tunnels', action='store_true')
    ap.add_argument('--bufsize', type=int, default=65536)
    ap.add_argument('--keys')
    args = ap.parse_args()

    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
    # A small receive buffer keeps the kernel from running ahead: it fills
    # the next part of the dump only when this one has been read.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((0, 0))

    name = b'zqv_brel\0'
    nla = struct.pack('=HH', 4 + len(name), CTRL_ATTR_FAMILY_NAME) + name
    nla += b'\0' * (-len(nla) % 4)
    request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0, 1, nla)
    family = None
    # The kernel sizes a dump's parts after the largest read so far.
    for mtype, _, payload in messages(s.recv(args.bufsize)):
        if mtype == GENL_ID_CTRL:
            family = struct.unpack('=H', attrs(payload)[CTRL_ATTR_FAMILY_ID][:2])[0]
    if family is None:
        print('no family zqv_brel', flush=True)
        return 1

    cmd = ZQV_CMD_LIST_TUNNELS if args.tunnels else ZQV_CMD_DUMP_MACS
    request(s, family, cmd, 3, NLM_F_DUMP, 2)
    keys = []
    done = False
    intr = 0

    def take(data):
        nonlocal done, intr
        for mtype, flags, payload in messages(data):
            if flags & NLM_F_DUMP_INTR:
                intr = 1
            if mtype == NLMSG_DONE:
                done = True
            elif mtype == NLMSG_ERROR:
                err = struct.unpack_from('=i', payload)[0]
                print(f'error {err}', flush=True)
                sys.exit(1)
            elif mtype == family:
                keys.append(key_of(attrs(payload), args.tunnels))

    take(s.recv(args.bufsize))
    print(f'first {len(keys)}', flush=True)
    sys.stdin.readline()
    while not done:
        take(s.recv(args.bufsize))
    if args.keys:
        with open(args.keys, 'w') as f:
            f.writelines(k + '\n' for k in keys)
    print(f'total {len(keys)} unique {len(set(keys))} intr {intr}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
