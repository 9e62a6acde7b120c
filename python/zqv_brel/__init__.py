# SPDX-License-Identifier: GPL-2.0-or-later
"""Control of the zqv_brel gateway module from Python, over pyroute2.

    from zqv_brel import Gateway, ZqvError

    with Gateway() as gw:
        gw.set_eth("up0")
        gw.add_tunnel(100, "vxlan", remote="192.0.2.2")
        print(gw.status()["num_tunnels"], gw.tunnels())

Replies come back as dicts keyed by the attribute names of the family's
description (/usr/share/zqv-brel/zqv_brel.yaml) with "-" as "_": vlan_id,
encap_type, remote_ip, ... Attributes a message lacks are left out, except
in status(), where eth_ifname is None with no upstream. Addresses are
dotted quads, MAC addresses "02:00:00:00:00:01", encapsulations, hook
kinds and events their names. Refusals raise ZqvError with the errno and
the module's own message. The attribute tables below follow the
description; the tests check them against it.
"""
import errno as _errno
import os
import select

from pyroute2.netlink import NLM_F_ACK, NLM_F_DUMP, NLM_F_REQUEST, genlmsg, nla
from pyroute2.netlink.exceptions import NetlinkError
from pyroute2.netlink.generic import GenericNetlinkSocket

__all__ = ["Gateway", "Events", "ZqvError"]

FAMILY = "zqv_brel"
VERSION = 3
MCGRP_EVENTS = "events"

COMMANDS = {
    "ZQV_CMD_UNSPEC": 0,
    "ZQV_CMD_GET_STATUS": 1,
    "ZQV_CMD_DUMP_MACS": 2,
    "ZQV_CMD_FLUSH_MACS": 3,
    "ZQV_CMD_SET_TIMEOUT": 4,
    "ZQV_CMD_ADD_TUNNEL": 5,
    "ZQV_CMD_DEL_TUNNEL": 6,
    "ZQV_CMD_LIST_TUNNELS": 7,
    "ZQV_CMD_SET_ETH": 8,
    "ZQV_CMD_CREATE_DIAG": 10,
    "ZQV_CMD_DESTROY_DIAG": 11,
    "ZQV_CMD_ADD_PORT": 12,
    "ZQV_CMD_DEL_PORT": 13,
    "ZQV_CMD_SET_TUNNEL_MTU": 14,
    "ZQV_CMD_LIST_HOOKS": 15,
    "ZQV_CMD_TUNNEL_NTF": 16,
    "ZQV_CMD_HOOK_NTF": 17,
    "ZQV_CMD_UPSTREAM_NTF": 18,
    "ZQV_CMD_MAC_NTF": 19,
}
_CMD = {k[len("ZQV_CMD_"):]: v for k, v in COMMANDS.items()}
_NTF = {v: k[len("ZQV_CMD_"):].lower().replace("_", "-") for k, v in COMMANDS.items()
        if k.endswith("_NTF")}

ENCAP_TYPE = {"none": 0, "vlan": 1, "vxlan": 2, "gre-udp": 3, "softgre": 4}
HOOK_KIND = {"access": 1, "port": 2}
EVENT = {"new": 1, "change": 2, "del": 3, "aged": 4, "flush": 5}

# What GET_STATUS names the upstream interface when none is bound.
_NO_ETH = "(none)"


class zqvmsg(genlmsg):
    """A message of the family; nla_map is indexed by attribute number."""

    nla_map = (
        ("ZQV_ATTR_UNSPEC", "none"),
        ("ZQV_ATTR_WLAN_IFNAME", "asciiz"),
        ("ZQV_ATTR_MAC_ADDR", "l2addr"),
        ("ZQV_ATTR_MAC_AGE", "uint32"),
        ("ZQV_ATTR_MAC_TIMEOUT", "uint32"),
        ("ZQV_ATTR_MAC_ENTRY", "none"),
        ("ZQV_ATTR_NUM_MACS", "uint32"),
        ("ZQV_ATTR_PKT_COUNT", "uint64"),
        ("ZQV_ATTR_BYTE_COUNT", "uint64"),
        ("ZQV_ATTR_VLAN_ID", "uint16"),
        ("ZQV_ATTR_ENCAP_TYPE", "uint8"),
        ("ZQV_ATTR_REMOTE_IP", "ip4addr"),
        ("ZQV_ATTR_LOCAL_IP", "ip4addr"),
        ("ZQV_ATTR_TUNNEL_KEY", "uint32"),
        ("ZQV_ATTR_DST_PORT", "be16"),
        ("ZQV_ATTR_ETH_IFNAME", "asciiz"),
        # Reserved: a bridge name, removed.
        ("ZQV_ATTR_RESERVED_16", "none"),
        ("ZQV_ATTR_NUM_TUNNELS", "uint32"),
        ("ZQV_ATTR_NUM_HOOKS", "uint32"),
        ("ZQV_ATTR_TUNNEL_TX_PKTS", "uint64"),
        ("ZQV_ATTR_TUNNEL_TX_BYTES", "uint64"),
        ("ZQV_ATTR_PORT_IFNAME", "asciiz"),
        ("ZQV_ATTR_ABI_VERSION", "uint32"),
        ("ZQV_ATTR_LINK_MTU", "uint32"),
        ("ZQV_ATTR_TUNNEL_MTU", "uint32"),
        ("ZQV_ATTR_EFFECTIVE_MTU", "uint32"),
        ("ZQV_ATTR_MODULE_VERSION", "asciiz"),
        ("ZQV_ATTR_MODULE_GIT_HASH", "asciiz"),
        ("ZQV_ATTR_MAC_REFUSED", "uint64"),
        ("ZQV_ATTR_DECAP_PKTS", "uint64"),
        ("ZQV_ATTR_DECAP_BYTES", "uint64"),
        ("ZQV_ATTR_FLOOD_PKTS", "uint64"),
        ("ZQV_ATTR_DELIVER_PKTS", "uint64"),
        ("ZQV_ATTR_DROPS", "drops"),
        ("ZQV_ATTR_TUNNEL_RX_PKTS", "uint64"),
        ("ZQV_ATTR_TUNNEL_RX_BYTES", "uint64"),
        ("ZQV_ATTR_HOOK_KIND", "uint8"),
        ("ZQV_ATTR_EVENT", "uint8"),
        ("ZQV_ATTR_EVENTS_LOST", "uint64"),
        ("ZQV_ATTR_ETH_WANTED", "asciiz"),
        ("ZQV_ATTR_MAC_PKTS", "uint64"),
        ("ZQV_ATTR_MAC_BYTES", "uint64"),
    )

    class drops(nla):
        nla_map = (
            ("ZQV_DROP_UNSPEC", "none"),
            ("ZQV_DROP_NO_TUNNEL", "uint64"),
            ("ZQV_DROP_WRONG_REMOTE", "uint64"),
            ("ZQV_DROP_BAD_HEADER", "uint64"),
            ("ZQV_DROP_NO_ROUTE", "uint64"),
            ("ZQV_DROP_NO_MEMORY", "uint64"),
            ("ZQV_DROP_TOO_BIG", "uint64"),
            ("ZQV_DROP_NO_UPSTREAM", "uint64"),
            ("ZQV_DROP_XMIT", "uint64"),
            ("ZQV_DROP_NO_DEST", "uint64"),
        )


class ZqvError(OSError):
    """A refused request: errno, strerror, and the module's extack message
    (None when it gave none)."""

    def __init__(self, code, extack=None):
        super().__init__(code, os.strerror(code))
        self.extack = extack

    def __str__(self):
        s = super().__str__()
        return f"{s} ({self.extack})" if self.extack else s


def _names(table):
    return {v: k for k, v in table.items()}


_ENUMS = {
    "encap_type": _names(ENCAP_TYPE),
    "hook_kind": _names(HOOK_KIND),
    "event": _names(EVENT),
}


def _key(attr_name, prefix):
    return attr_name[len(prefix):].lower()


def _decode(msg):
    """A message's attributes as a dict, enums by name, padding skipped."""
    out = {}
    for name, value in msg["attrs"]:
        if name in ("ZQV_ATTR_UNSPEC", "UNKNOWN") or not name.startswith("ZQV_ATTR_"):
            continue
        key = _key(name, "ZQV_ATTR_")
        if key == "drops":
            value = {_key(n, "ZQV_DROP_"): v for n, v in value["attrs"]
                     if n != "ZQV_DROP_UNSPEC" and n.startswith("ZQV_DROP_")}
        elif key in _ENUMS:
            value = _ENUMS[key].get(value, value)
        out[key] = value
    return out


def _error(e):
    msg = e.args[1] if len(e.args) > 1 else None
    # pyroute2 fills in strerror when the module said nothing.
    if msg == os.strerror(e.code):
        msg = None
    return ZqvError(e.code, msg)


class _Socket:
    """Closes its netlink socket on close() and at the end of a with block."""

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Gateway(_Socket):
    """One generic netlink socket bound to the zqv_brel family.

    Raises ZqvError(ENOENT) when the family is not there: the module is not
    loaded, or this is not the initial network namespace.
    """

    def __init__(self):
        self._sock = GenericNetlinkSocket(ext_ack=True)
        try:
            self._sock.bind(FAMILY, zqvmsg)
        except NetlinkError as e:
            self._sock.close()
            raise _error(e) from None

    @property
    def groups(self):
        """The family's multicast groups, name to id."""
        return dict(self._sock.mcast_groups)

    def _request(self, cmd, attrs=(), dump=False):
        msg = zqvmsg()
        msg["cmd"] = _CMD[cmd]
        msg["version"] = VERSION
        msg["attrs"] = list(attrs)
        flags = NLM_F_REQUEST | (NLM_F_DUMP if dump else NLM_F_ACK)
        try:
            replies = self._sock.nlm_request(msg, msg_type=self._sock.prid, msg_flags=flags)
        except NetlinkError as e:
            raise _error(e) from None
        return [_decode(r) for r in replies if r.get("cmd") == _CMD[cmd]]

    # Reads

    def status(self):
        s = self._request("GET_STATUS")[0]
        if s.get("eth_ifname") == _NO_ETH:
            s["eth_ifname"] = None
        return s

    def tunnels(self):
        return self._request("LIST_TUNNELS", dump=True)

    def macs(self):
        return self._request("DUMP_MACS", dump=True)

    def hooks(self):
        return self._request("LIST_HOOKS", dump=True)

    # Changes: each needs CAP_NET_ADMIN.

    def add_tunnel(self, vlan, encap, remote=None, local=None, key=None, port=None):
        """encap: a name of ENCAP_TYPE or its number."""
        attrs = [("ZQV_ATTR_VLAN_ID", vlan),
                 ("ZQV_ATTR_ENCAP_TYPE", ENCAP_TYPE.get(encap, encap))]
        for name, v in (("ZQV_ATTR_REMOTE_IP", remote), ("ZQV_ATTR_LOCAL_IP", local),
                        ("ZQV_ATTR_TUNNEL_KEY", key), ("ZQV_ATTR_DST_PORT", port)):
            if v is not None:
                attrs.append((name, v))
        self._request("ADD_TUNNEL", attrs)

    def del_tunnel(self, vlan):
        self._request("DEL_TUNNEL", [("ZQV_ATTR_VLAN_ID", vlan)])

    def set_eth(self, name):
        self._request("SET_ETH", [("ZQV_ATTR_ETH_IFNAME", name)])

    def add_port(self, name, vlan):
        self._request("ADD_PORT", [("ZQV_ATTR_PORT_IFNAME", name), ("ZQV_ATTR_VLAN_ID", vlan)])

    def del_port(self, name):
        self._request("DEL_PORT", [("ZQV_ATTR_PORT_IFNAME", name)])

    def flush_macs(self):
        self._request("FLUSH_MACS")

    def set_timeout(self, seconds):
        self._request("SET_TIMEOUT", [("ZQV_ATTR_MAC_TIMEOUT", seconds)])

    def set_mtu(self, mtu):
        """The tunnel MTU cap; 0 for none."""
        self._request("SET_TUNNEL_MTU", [("ZQV_ATTR_TUNNEL_MTU", mtu)])

    def create_diag(self, vlan):
        self._request("CREATE_DIAG", [("ZQV_ATTR_VLAN_ID", vlan)])

    def destroy_diag(self, vlan):
        self._request("DESTROY_DIAG", [("ZQV_ATTR_VLAN_ID", vlan)])

    def events(self):
        """An Events stream, subscribed to the "events" group from now on."""
        return Events()


class Events(_Socket):
    """The family's notifications, on a socket of their own.

    Each is a dict of its attributes plus "cmd": "tunnel-ntf", "hook-ntf",
    "upstream-ntf" or "mac-ntf". Iterating blocks; get(timeout) returns
    what arrives within timeout seconds.
    """

    def __init__(self):
        self._sock = GenericNetlinkSocket(ext_ack=True)
        try:
            self._sock.bind(FAMILY, zqvmsg)
        except NetlinkError as e:
            self._sock.close()
            raise _error(e) from None
        if MCGRP_EVENTS not in self._sock.mcast_groups:
            self._sock.close()
            raise ZqvError(_errno.ENOENT, 'the module has no "events" group')
        self._sock.add_membership(MCGRP_EVENTS)
        self._pending = []

    def _read(self):
        for m in self._sock.get():
            cmd = _NTF.get(m.get("cmd"))
            if cmd is None:
                continue
            e = _decode(m)
            e["cmd"] = cmd
            self._pending.append(e)

    def get(self, timeout=None):
        """The next notification, or None when none comes within timeout."""
        while not self._pending:
            ready, _, _ = select.select([self._sock], [], [], timeout)
            if not ready:
                return None
            self._read()
        return self._pending.pop(0)

    def __iter__(self):
        return self

    def __next__(self):
        return self.get()
