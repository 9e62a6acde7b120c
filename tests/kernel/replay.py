#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Feeds the fuzzers' inputs to the real module.

  replay.py control FILE...            each file: netlink messages for the family
  replay.py frames DEV FILE...         each file: a frame sent out of DEV
  replay.py access DEVS FILE...        first byte picks one of DEVS (comma list)
  replay.py learn DEVS                 one client frame from each of DEVS
  replay.py macs DEV COUNT SECONDS      broadcasts from COUNT source MACs
  replay.py commands NS DEVS FILE...   byte-coded command sequences; their
                                       frames go out of DEVS in namespace NS

Frames are sent on the peer end of a veth pair, so that the gateway's end
receives them. The input formats are those of fuzz/*_fuzz.cpp. One summary
line per run; the exit status says only whether the replay itself could run.
"""

import collections
import ctypes
import os
import re
import select
import signal
import socket
import struct
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NETLINK_GENERIC = 16
NLMSG_HDR = struct.Struct("=IHHII")
NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP = 0x1, 0x4, 0x300
NLMSG_ERROR, NLMSG_DONE, NLMSG_MIN_TYPE = 2, 3, 0x10
GENL_ID_CTRL, CTRL_CMD_GETFAMILY = 0x10, 3
CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME = 1, 2
SOL_PACKET, PACKET_VNET_HDR = 263, 15
VNET_HDR = struct.Struct("=BBHHHH")
VIRTIO_NET_HDR_GSO_TCPV4 = 1
CLONE_NEWNET = 0x40000000
# The sim's driver never makes a segment size below this (access_fuzz.cpp).
MIN_GSO_SIZE = 256
# Replies are read until the socket stays quiet this long; one input whose
# replies keep coming past LIMIT is a module that does not end a reply.
QUIET = 0.01
LIMIT = 20


def uapi():
    """The command and attribute numbers, from the header the module uses."""
    with open(os.path.join(TOP, "module/zqv_brel_uapi.h")) as f:
        text = f.read()
    vals = {m[0]: int(m[1]) for m in re.findall(r"\b(ZQV_\w+)\s*=\s*(\d+)", text)}
    vals["ZQV_CMD_MAX"] = max(v for k, v in vals.items() if k.startswith("ZQV_CMD_"))
    return vals


def attr(kind, payload):
    a = struct.pack("=HH", 4 + len(payload), kind) + payload
    return a + b"\0" * (-len(a) % 4)


def genl_message(family, flags, cmd, attrs, seq=1):
    body = struct.pack("=BBH", cmd, 3 if family != GENL_ID_CTRL else 1, 0) + b"".join(attrs)
    return NLMSG_HDR.pack(NLMSG_HDR.size + len(body), family, flags, seq, 0) + body


class Control:
    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
        self.sock.bind((0, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.family = self.resolve("zqv_brel")
        self.replies = collections.Counter()

    def resolve(self, name):
        self.sock.send(genl_message(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY,
                                    [attr(CTRL_ATTR_FAMILY_NAME, name.encode() + b"\0")]))
        data = self.sock.recv(65536)
        _, kind, _, _, _ = NLMSG_HDR.unpack_from(data)
        if kind == NLMSG_ERROR:
            raise SystemExit(f"replay: family {name}: error {struct.unpack_from('=i', data, 16)[0]}")
        off = NLMSG_HDR.size + 4
        while off + 4 <= len(data):
            alen, atype = struct.unpack_from("=HH", data, off)
            if alen < 4:
                break
            if atype == CTRL_ATTR_FAMILY_ID:
                return struct.unpack_from("=H", data, off + 4)[0]
            off += (alen + 3) & ~3
        raise SystemExit(f"replay: family {name}: no id in the reply")

    def patch(self, data):
        """Every message of the buffer that is not for the netlink core or
        the controller goes to the family, as the fuzzer's did."""
        b = bytearray(data)
        off = 0
        while off + NLMSG_HDR.size <= len(b):
            mlen, kind = struct.unpack_from("=IH", b, off)
            if kind > GENL_ID_CTRL:
                struct.pack_into("=H", b, off + 4, self.family)
            if mlen < NLMSG_HDR.size:
                break
            off += (mlen + 3) & ~3
        return bytes(b)

    def exchange(self, data):
        try:
            self.sock.send(self.patch(data))
        except OSError as e:
            self.replies["send " + errno_name(e.errno)] += 1
            return
        self.drain()

    def drain(self):
        end = time.monotonic() + LIMIT
        while select.select([self.sock], [], [], QUIET)[0]:
            if time.monotonic() > end:
                with open(PROGRESS) as f:
                    what = f.read().strip()
                raise SystemExit(f"replay: {what}: replies still coming after {LIMIT}s: {dict(self.replies)}")
            try:
                data = self.sock.recv(1 << 17, socket.MSG_DONTWAIT)
            except BlockingIOError:
                continue
            except OSError as e:
                # ENOBUFS: replies were dropped; nothing to do but go on.
                self.replies["recv " + errno_name(e.errno)] += 1
                continue
            self.count(data)

    def count(self, data):
        off = 0
        while off + NLMSG_HDR.size <= len(data):
            mlen, kind = struct.unpack_from("=IH", data, off)
            if kind == NLMSG_ERROR:
                err = struct.unpack_from("=i", data, off + 16)[0]
                self.replies["ack" if err == 0 else errno_name(-err)] += 1
            elif kind == NLMSG_DONE:
                self.replies["done"] += 1
            else:
                self.replies["data"] += 1
            if mlen < NLMSG_HDR.size:
                break
            off += (mlen + 3) & ~3


def errno_name(e):
    import errno
    return errno.errorcode.get(e, str(e))


class Sender:
    """Frames out of a device of the current namespace; PACKET_VNET_HDR so
    that a merged TCP frame goes out as one GSO packet."""

    def __init__(self, dev):
        self.dev = dev
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        self.sock.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
        self.sock.bind((dev, 0))

    def send(self, frame, gso_size=0, stats=None):
        hdr = VNET_HDR.pack(0, 0, 0, 0, 0, 0)
        if gso_size:
            hdr = VNET_HDR.pack(0, VIRTIO_NET_HDR_GSO_TCPV4, 14, gso_size, 0, 0)
        try:
            self.sock.send(hdr + frame)
            return "sent gso" if gso_size else "sent"
        except OSError as e:
            if gso_size:
                # Not a TCP packet the kernel's GSO takes: then a plain one.
                stats["gso refused " + errno_name(e.errno)] += 1
                return self.send(frame, 0, stats)
            return "refused " + errno_name(e.errno)


# The input being replayed, for the caller to name when the module hangs.
PROGRESS = "/tmp/replay.current"


# Seconds after which no further input is started (ZQV_REPLAY_BUDGET): under
# TCG a diagnostic pair alone takes seconds.
BUDGET = float(os.environ.get("ZQV_REPLAY_BUDGET", "0")) or None
START = time.monotonic()


def within_budget(files):
    """The files, as long as the budget lasts."""
    for n, path in enumerate(files):
        if BUDGET and time.monotonic() - START > BUDGET:
            print(f"replay: budget of {BUDGET:.0f}s spent after {n} of {len(files)} inputs", file=sys.stderr)
            return
        yield path


def read(path):
    with open(PROGRESS, "w") as f:
        f.write(path + "\n")
    with open(path, "rb") as f:
        return f.read()


def run_control(files):
    ctl = Control()
    n = 0
    for path in within_budget(files):
        ctl.exchange(read(path))
        n += 1
    return {"inputs": f"{n}/{len(files)}", **ctl.replies}


def run_frames(dev, files):
    s = Sender(dev)
    stats = collections.Counter()
    n = 0
    for path in within_budget(files):
        stats[s.send(read(path), 0, stats)] += 1
        n += 1
    return {"inputs": f"{n}/{len(files)}", **stats}


def access_input(senders, data, stats):
    if not data:
        return
    s = senders[(data[0] & 0x7F) % len(senders)]
    if data[0] & 0x80:
        if len(data) < 3:
            return
        mss = max(MIN_GSO_SIZE, data[1] << 8 | data[2])
        stats[s.send(data[3:], mss, stats)] += 1
    else:
        stats[s.send(data[1:], 0, stats)] += 1


def run_access(devs, files):
    senders = [Sender(d) for d in devs.split(",")]
    stats = collections.Counter()
    n = 0
    for path in within_budget(files):
        access_input(senders, read(path), stats)
        n += 1
    return {"inputs": f"{n}/{len(files)}", **stats}


class Input:
    """commands_fuzz.cpp's reader: little-endian, zeros past the end."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def left(self):
        return self.pos < len(self.data)

    def u8(self):
        if not self.left():
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def u16(self):
        lo = self.u8()
        return lo | self.u8() << 8

    def u32(self):
        lo = self.u16()
        return lo | self.u16() << 16


NAMES = ["eth0", "lan1", "phy0-ap0-v10", "phy0-ap0-v100", "phy0-ap0-v200", "nosuch0", ""]
GW_ETH_MAC = bytes.fromhex("001122334455")


def command(u, ctl, inp):
    """One command as commands_fuzz.cpp builds it from the input."""

    def vlan():
        b = inp.u8()
        return inp.u16() if b & 0x80 else b % 8 * 50 + b // 64

    def name():
        return NAMES[inp.u8() % len(NAMES)].encode() + b"\0"

    def a8(k, v):
        return attr(u[k], struct.pack("=B", v))

    def a16(k, v):
        return attr(u[k], struct.pack("=H", v))

    def a32(k, v):
        return attr(u[k], struct.pack("=I", v))

    cmd = 1 + inp.u8() % u["ZQV_CMD_MAX"]
    present = inp.u8()
    a = []
    if cmd == u["ZQV_CMD_SET_TIMEOUT"]:
        a.append(a32("ZQV_ATTR_MAC_TIMEOUT", inp.u32()))
    elif cmd == u["ZQV_CMD_SET_TUNNEL_MTU"]:
        a.append(a32("ZQV_ATTR_TUNNEL_MTU", inp.u16()))
    elif cmd == u["ZQV_CMD_ADD_TUNNEL"]:
        a.append(a16("ZQV_ATTR_VLAN_ID", vlan()))
        a.append(a8("ZQV_ATTR_ENCAP_TYPE", inp.u8() % 6))
        if present & 1:
            a.append(a32("ZQV_ATTR_REMOTE_IP", 0x010200C0 if inp.u8() & 1 else inp.u32()))
        if present & 2:
            a.append(a32("ZQV_ATTR_LOCAL_IP", inp.u32()))
        if present & 4:
            a.append(a32("ZQV_ATTR_TUNNEL_KEY", inp.u32()))
        if present & 8:
            a.append(a16("ZQV_ATTR_DST_PORT", inp.u16()))
    elif cmd in (u["ZQV_CMD_DEL_TUNNEL"], u["ZQV_CMD_CREATE_DIAG"], u["ZQV_CMD_DESTROY_DIAG"]):
        a.append(a16("ZQV_ATTR_VLAN_ID", vlan()))
    elif cmd == u["ZQV_CMD_SET_ETH"]:
        a.append(attr(u["ZQV_ATTR_ETH_IFNAME"], name()))
    elif cmd == u["ZQV_CMD_ADD_PORT"]:
        a.append(attr(u["ZQV_ATTR_PORT_IFNAME"], name()))
        a.append(a16("ZQV_ATTR_VLAN_ID", vlan()))
    elif cmd == u["ZQV_CMD_DEL_PORT"]:
        a.append(attr(u["ZQV_ATTR_PORT_IFNAME"], name()))
    flags = NLM_F_REQUEST | NLM_F_ACK
    if cmd in (u["ZQV_CMD_DUMP_MACS"], u["ZQV_CMD_LIST_TUNNELS"]):
        flags = NLM_F_REQUEST | NLM_F_DUMP
    ctl.exchange(genl_message(ctl.family, flags, cmd, a))


def setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    with open(path) as f:
        if libc.setns(f.fileno(), CLONE_NEWNET) != 0:
            raise SystemExit(f"replay: setns {path}: {os.strerror(ctypes.get_errno())}")


def run_commands(ns, devs, files):
    u = uapi()
    ctl = Control()
    # The senders live in the clients' namespace; the control socket stays
    # in the initial one, the only one the family serves.
    setns(f"/run/netns/{ns}")
    senders = [Sender(d) for d in devs.split(",")]
    setns("/proc/1/ns/net")
    stats = collections.Counter()
    n = 0
    for path in within_budget(files):
        n += 1
        inp = Input(read(path))
        steps = 0
        while inp.left() and steps < 16:
            kind = inp.u8()
            if kind & 1:
                command(u, ctl, inp)
                stats["commands"] += 1
            elif kind & 2:
                # The fuzzer advances a simulated clock by this many seconds;
                # a real one cannot be, so only a moment passes.
                time.sleep(inp.u8() / 1000)
                stats["waits"] += 1
            else:
                dev = inp.u8()
                src = bytes([0x02, 0, 0, 0, 0, inp.u8()])
                payload = bytes((i & 0xFF) for i in range(40 + inp.u8() * 8))
                frame = GW_ETH_MAC + src + b"\x08\x00" + payload
                stats["frame " + senders[dev % len(senders)].send(frame)] += 1
            steps += 1
    return {"inputs": f"{n}/{len(files)}", **stats, **{"reply " + k: v for k, v in ctl.replies.items()}}


def run_learn(devs):
    """The fuzz gateway's learned clients: one frame from each interface."""
    senders = [Sender(d) for d in devs.split(",")]
    stats = collections.Counter()
    for i, s in enumerate(senders):
        frame = bytes.fromhex("00aabbccddee") + bytes([0x02, 0, 0x5E, 0x10, 0, 0xC0 + i]) + b"\x08\x00" + bytes(range(60))
        stats[s.send(frame)] += 1
    return dict(stats)


def run_macs(dev, count, seconds):
    """Broadcasts from COUNT source MACs in turn, for SECONDS: learning and
    table growth while other paths remove entries."""
    s = Sender(dev)
    stats = collections.Counter()
    end = time.monotonic() + seconds
    stop = []
    # Stopped early, it still reports what it sent.
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    i = 0
    while time.monotonic() < end and not stop:
        src = bytes([0x02, 0x5E]) + (i % count).to_bytes(4, "big")
        # The local experimental EtherType: nothing in the path takes it.
        stats[s.send(b"\xff" * 6 + src + b"\x88\xb5" + bytes(46))] += 1
        # A trickle, not a flood that starves the other flows.
        time.sleep(0.02)
        i += 1
    return dict(stats)


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    mode, args = argv[1], argv[2:]
    t0 = time.monotonic()
    if mode == "control":
        stats = run_control(args)
    elif mode == "frames":
        stats = run_frames(args[0], args[1:])
    elif mode == "access":
        stats = run_access(args[0], args[1:])
    elif mode == "learn":
        stats = run_learn(args[0])
    elif mode == "macs":
        stats = run_macs(args[0], int(args[1]), float(args[2]))
    elif mode == "commands":
        stats = run_commands(args[0], args[1], args[2:])
    else:
        raise SystemExit(__doc__)
    parts = " ".join(f"{k}={v}" for k, v in sorted(stats.items()))
    print(f"replay {mode}: {parts} in {time.monotonic() - t0:.1f}s")


if __name__ == "__main__":
    main(sys.argv)
