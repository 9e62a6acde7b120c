#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""python_api.py ZQVCTL PART: the Python controller module against the
loaded gateway, each method's result compared with what zqvctl (a client
of its own, in C++) shows of the same state. Prints each difference; exit
1 when there is one.

PART: config (tunnels, upstream, ports, timeout, MTU and their refusals),
macs CLIENT_MAC (after the client sent a frame), unprivileged, hooks,
events.
"""
import errno
import json
import subprocess
import sys

from zqv_brel import Events, Gateway, ZqvError

CONC_IP = "192.0.2.2"
GW_IP = "192.0.2.1"
errs = []

# zqvctl -j's keys and the module's attribute names the Python module uses.
STATUS_KEYS = {
    "mac_timeout": "mac_timeout", "vlan_pkts": "pkt_count", "vlan_bytes": "byte_count",
    "eth": "eth_ifname", "num_macs": "num_macs", "num_tunnels": "num_tunnels",
    "num_hooks": "num_hooks", "tunnel_tx_pkts": "tunnel_tx_pkts",
    "tunnel_tx_bytes": "tunnel_tx_bytes", "link_mtu": "link_mtu", "tunnel_mtu": "tunnel_mtu",
    "effective_mtu": "effective_mtu", "version": "module_version", "git_hash": "module_git_hash",
    "abi_version": "abi_version", "mac_refused": "mac_refused",
}
TUNNEL_KEYS = {"vlan": "vlan_id", "encap": "encap_type", "remote": "remote_ip",
               "local": "local_ip", "key": "tunnel_key", "port": "dst_port"}
MAC_KEYS = {"mac": "mac_addr", "dev": "wlan_ifname", "age": "mac_age", "vlan": "vlan_id"}


def zqvctl(*args):
    return json.loads(subprocess.run([ZQVCTL, "-j", *args], check=True, capture_output=True,
                                     text=True).stdout)


def same(what, python, keys, ctl, ignore=()):
    """python (dict or list of dicts) holds zqvctl's values under its keys."""
    if isinstance(ctl, list):
        if len(python) != len(ctl):
            errs.append(f"{what}: {len(python)} from python, {len(ctl)} from zqvctl: {python} {ctl}")
            return
        for p, c in zip(python, ctl):
            same(what, p, keys, c, ignore)
        return
    for ck, pk in keys.items():
        if ck not in ignore and python.get(pk) != ctl.get(ck):
            errs.append(f"{what}: {pk} {python.get(pk)!r}, zqvctl's {ck} {ctl.get(ck)!r}")


def refused(what, call, code, extack=None):
    try:
        call()
    except ZqvError as e:
        if e.errno != code or (extack is not None and e.extack != extack):
            errs.append(f"{what}: {e.errno} {e.extack!r}, not {code} {extack!r}")
        return
    errs.append(f"{what}: accepted, not refused with {code}")


def view_ports():
    with open("/proc/net/zqv_brel") as f:
        return [line.strip() for line in f if line.endswith("[port]\n")]


def part_config(gw):
    same("status after load", gw.status(), STATUS_KEYS, zqvctl("status"))
    if gw.status()["eth_ifname"] is not None:
        errs.append("no upstream, but status() names one")
    gw.set_eth("up0")
    gw.add_tunnel(100, "vxlan", remote=CONC_IP)
    gw.add_tunnel(20, "softgre", remote=CONC_IP, local=GW_IP, key=7, port=4790)
    gw.add_tunnel(5, "vlan")
    gw.add_tunnel(6, 0)
    tunnels = gw.tunnels()
    same("tunnels", tunnels, TUNNEL_KEYS, zqvctl("tunnel", "show"))
    want = [(5, "vlan", None, None), (6, "none", None, None), (20, "softgre", 7, 4790),
            (100, "vxlan", 100, 4789)]
    got = [(t["vlan_id"], t["encap_type"], t.get("tunnel_key"), t.get("dst_port")) for t in tunnels]
    if got != want:
        errs.append(f"tunnels: {got}, not {want}")
    gw.del_tunnel(6)
    refused("del_tunnel of a VLAN without one", lambda: gw.del_tunnel(6), errno.ENOENT)
    refused("add_tunnel vxlan without remote", lambda: gw.add_tunnel(9, "vxlan"), errno.EINVAL,
            "remote address required for this encapsulation")
    refused("add_tunnel of encap 5", lambda: gw.add_tunnel(9, 5), errno.EINVAL,
            "unknown encapsulation")
    # The policy's range, checked by the kernel.
    refused("add_tunnel of VLAN 4095", lambda: gw.add_tunnel(4095, "vlan"), errno.ERANGE)
    refused("set_eth of a missing interface", lambda: gw.set_eth("nosuch0"), errno.ENODEV,
            "no such interface")

    gw.add_port("lan0", 5)
    if view_ports() != ["lan0 (vlan 5) [port]"]:
        errs.append(f"ports after add_port: {view_ports()}")
    refused("add_port twice", lambda: gw.add_port("lan0", 5), errno.EEXIST,
            "interface is already hooked")
    refused("add_port of the upstream", lambda: gw.add_port("up0", 5), errno.EINVAL,
            "interface is the upstream interface")
    gw.del_port("lan0")
    if view_ports():
        errs.append(f"ports after del_port: {view_ports()}")

    gw.set_timeout(120)
    refused("set_timeout 0", lambda: gw.set_timeout(0), errno.EINVAL, "MAC timeout out of range")
    gw.set_mtu(1400)
    refused("set_mtu 1", lambda: gw.set_mtu(1), errno.EINVAL,
            "tunnel MTU below the IPv4 minimum of 68")
    s = gw.status()
    same("status after the changes", s, STATUS_KEYS, zqvctl("status"))
    want = {"eth_ifname": "up0", "num_tunnels": 3, "mac_timeout": 120, "tunnel_mtu": 1400,
            "effective_mtu": 1400, "abi_version": 3}
    if {k: s.get(k) for k in want} != want:
        errs.append(f"status: {s}")


def part_macs(gw, client_mac):
    macs = gw.macs()
    # The age may tick between the two reads.
    same("macs", macs, MAC_KEYS, zqvctl("mac", "show"), ignore=("age",))
    if [(m["mac_addr"], m["wlan_ifname"], m["vlan_id"]) for m in macs] != [
            (client_mac, "phy0-ap0-v100", 100)]:
        errs.append(f"macs: {macs}")
    if gw.status()["num_macs"] != 1:
        errs.append(f"status num_macs: {gw.status()['num_macs']}")
    gw.flush_macs()
    if gw.macs() or zqvctl("mac", "show"):
        errs.append(f"after flush_macs: {gw.macs()} {zqvctl('mac', 'show')}")


def part_unprivileged(gw):
    same("status without CAP_NET_ADMIN", gw.status(), STATUS_KEYS, zqvctl("status"))
    gw.tunnels()
    gw.macs()
    for what, call in (("add_tunnel", lambda: gw.add_tunnel(7, "vlan")),
                       ("del_tunnel", lambda: gw.del_tunnel(100)),
                       ("set_eth", lambda: gw.set_eth("up0")),
                       ("flush_macs", gw.flush_macs),
                       ("set_timeout", lambda: gw.set_timeout(60)),
                       ("set_mtu", lambda: gw.set_mtu(0))):
        refused(f"{what} without CAP_NET_ADMIN", call, errno.EPERM)


def part_hooks(gw):
    hooks = sorted((h["wlan_ifname"], h["vlan_id"], h["hook_kind"]) for h in gw.hooks())
    with open("/proc/net/zqv_brel") as f:
        lines = f.read().split("Ingress hooks:\n", 1)[1].splitlines()
    view = []
    for line in lines:
        if not line.startswith("  "):
            break
        name, rest = line.strip().split(" (vlan ", 1)
        view.append((name, int(rest.split(")")[0]), "port" if rest.endswith("[port]") else "access"))
    if hooks != sorted(view):
        errs.append(f"hooks: {hooks}, status view {sorted(view)}")


def part_events(gw):
    with Events() as ev:
        gw.add_tunnel(300, "vlan")
        gw.del_tunnel(300)
        got = [ev.get(5), ev.get(5)]
    want = [("tunnel-ntf", "new", 300), ("tunnel-ntf", "del", 300)]
    seen = [(e["cmd"], e["event"], e.get("vlan_id")) if e else None for e in got]
    if seen != want:
        errs.append(f"events: {got}, not {want}")


if __name__ == "__main__":
    ZQVCTL, part = sys.argv[1], sys.argv[2]
    try:
        with Gateway() as g:
            {"config": part_config, "unprivileged": part_unprivileged, "hooks": part_hooks,
             "events": part_events, "macs": lambda g: part_macs(g, sys.argv[3])}[part](g)
    except ZqvError as e:
        errs.append(f"{part}: {e!r}: {e}")
    for e in errs:
        print(e)
    sys.exit(1 if errs else 0)
