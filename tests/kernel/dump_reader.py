#!/usr/bin/python3
"""A slow reader of zqv_brel's MAC dump: starts ZQV_CMD_DUMP_MACS, reads the
first datagram only and says how many entries it held ("first N"), keeps
the socket with the dump half done until a line arrives on stdin, then
reads the rest and says "total N unique M".
"""
import socket
import struct
import sys

NETLINK_GENERIC = 16
GENL_ID_CTRL = 0x10
CTRL_CMD_GETFAMILY = 3
CTRL_ATTR_FAMILY_ID = 1
CTRL_ATTR_FAMILY_NAME = 2
NLM_F_REQUEST = 0x1
NLM_F_DUMP = 0x300
NLMSG_ERROR = 2
NLMSG_DONE = 3
ZQV_CMD_DUMP_MACS = 2
ZQV_ATTR_MAC_ADDR = 2


def messages(data):
    """(type, payload after the nlmsghdr) of each message in a datagram."""
    off = 0
    while off + 16 <= len(data):
        length, mtype = struct.unpack_from('=IH', data, off)
        yield mtype, data[off + 16:off + length]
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


def main():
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
    for mtype, payload in messages(s.recv(65536)):
        if mtype == GENL_ID_CTRL:
            family = struct.unpack('=H', attrs(payload)[CTRL_ATTR_FAMILY_ID][:2])[0]
    if family is None:
        print('no family zqv_brel', flush=True)
        return 1

    request(s, family, ZQV_CMD_DUMP_MACS, 3, NLM_F_DUMP, 2)
    macs = []
    done = False

    def take(data):
        nonlocal done
        for mtype, payload in messages(data):
            if mtype == NLMSG_DONE:
                done = True
            elif mtype == NLMSG_ERROR:
                err = struct.unpack_from('=i', payload)[0]
                print(f'error {err}', flush=True)
                sys.exit(1)
            elif mtype == family:
                macs.append(attrs(payload).get(ZQV_ATTR_MAC_ADDR))

    take(s.recv(65536))
    print(f'first {len(macs)}', flush=True)
    sys.stdin.readline()
    while not done:
        take(s.recv(65536))
    print(f'total {len(macs)} unique {len(set(macs))}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
