#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Fills a device's netdev ingress hooks with nftables base chains, over
nfnetlink (the guest has no nft program).

fill DEV N    table netdev zqv_fill with N chains hooked on DEV's ingress:
              with the kernel's 1024 a device has no room for one more hook
remove        deletes the table and its hooks
"""
import os
import socket
import struct
import sys

NETLINK_NETFILTER = 12
NFNL_SUBSYS_NFTABLES = 10
NFNL_MSG_BATCH_BEGIN, NFNL_MSG_BATCH_END = 16, 17
NFT_MSG_NEWTABLE, NFT_MSG_DELTABLE, NFT_MSG_NEWCHAIN = 0, 2, 3
NFTA_TABLE_NAME = 1
NFTA_CHAIN_TABLE, NFTA_CHAIN_NAME, NFTA_CHAIN_HOOK, NFTA_CHAIN_TYPE = 1, 3, 4, 7
NFTA_HOOK_HOOKNUM, NFTA_HOOK_PRIORITY, NFTA_HOOK_DEV = 1, 2, 3
NFPROTO_NETDEV = 5
NF_NETDEV_INGRESS = 0
NLM_F_REQUEST, NLM_F_ACK, NLM_F_CREATE = 0x1, 0x4, 0x400
NLA_F_NESTED = 0x8000
NLMSG_ERROR = 2
SOL_NETLINK, NETLINK_CAP_ACK = 270, 10
# Chains per transaction: the kernel queues every acknowledgement before
# the send returns.
CHUNK = 128
TABLE = b'zqv_fill\0'


def attr(kind, data):
    a = struct.pack('=HH', 4 + len(data), kind) + data
    return a + bytes(-len(a) % 4)


def msg(kind, flags, seq, family, body=b'', res_id=0):
    payload = struct.pack('!BBH', family, 0, res_id) + body
    return struct.pack('=IHHII', 16 + len(payload), kind, flags, seq, 0) + payload


def nft(kind):
    return NFNL_SUBSYS_NFTABLES << 8 | kind


def batch(msgs):
    """Sends msgs as one transaction; raises on the first error the kernel
    reports."""
    out = [msg(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, 0, 0, res_id=NFNL_SUBSYS_NFTABLES)]
    for i, (kind, flags, body) in enumerate(msgs, 1):
        out.append(msg(nft(kind), NLM_F_REQUEST | NLM_F_ACK | flags, i, NFPROTO_NETDEV, body))
    out.append(msg(NFNL_MSG_BATCH_END, NLM_F_REQUEST, len(msgs) + 1, 0, res_id=NFNL_SUBSYS_NFTABLES))
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    s.setsockopt(SOL_NETLINK, NETLINK_CAP_ACK, 1)
    s.bind((0, 0))
    s.settimeout(60)
    s.send(b''.join(out))
    acked = 0
    while acked < len(msgs):
        data = s.recv(1 << 20)
        off = 0
        while off < len(data):
            n, kind = struct.unpack_from('=IH', data, off)
            if kind == NLMSG_ERROR:
                err, = struct.unpack_from('=i', data, off + 16)
                if err:
                    raise SystemExit('nfnetlink: %s' % os.strerror(-err))
                acked += 1
            off += (n + 3) & ~3


def fill(dev, count):
    batch([(NFT_MSG_NEWTABLE, NLM_F_CREATE, attr(NFTA_TABLE_NAME, TABLE))])
    msgs = []
    for i in range(count):
        hook = (attr(NFTA_HOOK_HOOKNUM, struct.pack('!I', NF_NETDEV_INGRESS)) +
                attr(NFTA_HOOK_PRIORITY, struct.pack('!i', i)) +
                attr(NFTA_HOOK_DEV, dev.encode() + b'\0'))
        msgs.append((NFT_MSG_NEWCHAIN, NLM_F_CREATE,
                     attr(NFTA_CHAIN_TABLE, TABLE) + attr(NFTA_CHAIN_NAME, b'c%d\0' % i) +
                     attr(NFTA_CHAIN_HOOK | NLA_F_NESTED, hook) + attr(NFTA_CHAIN_TYPE, b'filter\0')))
    for i in range(0, count, CHUNK):
        batch(msgs[i:i + CHUNK])


def main():
    if sys.argv[1:2] == ['fill'] and len(sys.argv) == 4:
        fill(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:] == ['remove']:
        batch([(NFT_MSG_DELTABLE, 0, attr(NFTA_TABLE_NAME, TABLE))])
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main()
