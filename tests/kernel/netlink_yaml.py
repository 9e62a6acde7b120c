#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""netlink_yaml.py YAML WHAT [NAME...]: the running family against its
description, from what the kernel's generic netlink controller says of it
(CTRL_CMD_GETFAMILY and the policy dump, CTRL_CMD_GETPOLICY), over a raw
netlink socket.

WHAT is one of:
  family            name, version, header size and the attribute maximum
  policy            every request attribute's type and limits, and that
                    nothing else is taken
  ops [NAME...]     the operations: which exist, do or dump, admin;
                    leaving out the named ones
  ops-only NAME...  the named operations alone
  groups            the multicast groups
  add-tunnel VLAN REMOTE LOCAL KEY PORT
                    sends ADD_TUNNEL with each attribute encoded as the
                    description says (byte order included)

Prints each difference; exit 1 when there is one, 2 on usage or socket
errors.
"""
import socket
import struct
import sys

import yaml

NETLINK_GENERIC = 16
NLM_F_REQUEST, NLM_F_MULTI, NLM_F_ACK, NLM_F_DUMP = 1, 2, 4, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
GENL_ID_CTRL = 16
CTRL_CMD_GETFAMILY, CTRL_CMD_GETPOLICY = 3, 10
(CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE,
 CTRL_ATTR_MAXATTR, CTRL_ATTR_OPS, CTRL_ATTR_MCAST_GROUPS, CTRL_ATTR_POLICY) = range(1, 9)
CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS = 1, 2
CTRL_ATTR_MCAST_GRP_NAME = 1
GENL_ADMIN_PERM, GENL_CMD_CAP_DO, GENL_CMD_CAP_DUMP, GENL_CMD_CAP_HASPOL = 1, 2, 4, 8
GENL_UNS_ADMIN_PERM = 0x10
(NL_POLICY_TYPE_ATTR_TYPE, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, NL_POLICY_TYPE_ATTR_MAX_VALUE_S,
 NL_POLICY_TYPE_ATTR_MIN_VALUE_U, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, NL_POLICY_TYPE_ATTR_MIN_LENGTH,
 NL_POLICY_TYPE_ATTR_MAX_LENGTH) = range(1, 8)
NL_ATTR_TYPES = ["invalid", "flag", "u8", "u16", "u32", "u64", "s8", "s16", "s32", "s64",
                 "binary", "string", "nul-string", "nested", "nested-array", "bitfield32"]
INT_BITS = {"u8": 8, "u16": 16, "u32": 32, "u64": 64}


def attrs(data):
    """(type, payload) of each attribute, the nested flag cleared."""
    out, off = [], 0
    while off + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, off)
        if length < 4:
            break
        out.append((kind & 0x3FFF, data[off + 4:off + length]))
        off += (length + 3) & ~3
    return out


def attr(kind, payload):
    a = struct.pack("=HH", 4 + len(payload), kind) + payload
    return a + b"\0" * (-len(a) % 4)


def u32(b):
    return struct.unpack("=I", b[:4])[0]


def unsigned(b):
    return struct.unpack({1: "=B", 2: "=H", 4: "=I", 8: "=Q"}[len(b)], b)[0]


class Genl:
    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
        self.sock.bind((0, 0))
        self.seq = 0

    def request(self, family, cmd, version, payload, flags):
        """The messages of the answer as (genl payload) and the errno (0)."""
        self.seq += 1
        body = struct.pack("=BBH", cmd, version, 0) + payload
        self.sock.send(struct.pack("=IHHII", 16 + len(body), family, flags, self.seq, 0) + body)
        msgs = []
        while True:
            data = self.sock.recv(1 << 16)
            off = 0
            while off + 16 <= len(data):
                length, kind, mflags, seq, _ = struct.unpack_from("=IHHII", data, off)
                body = data[off + 16:off + length]
                off += (length + 3) & ~3
                if seq != self.seq:
                    continue
                if kind == NLMSG_ERROR:
                    return msgs, -struct.unpack_from("=i", body)[0]
                if kind == NLMSG_DONE:
                    return msgs, 0
                msgs.append(body[4:])
                if not mflags & NLM_F_MULTI and not flags & NLM_F_ACK:
                    return msgs, 0


def family_info(g, name):
    msgs, err = g.request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1,
                          attr(CTRL_ATTR_FAMILY_NAME, name.encode() + b"\0"), NLM_F_REQUEST)
    if err or not msgs:
        raise SystemExit(f"family {name}: errno {err}")
    info = {"ops": {}, "groups": []}
    for kind, p in attrs(msgs[0]):
        if kind == CTRL_ATTR_FAMILY_ID:
            info["id"] = struct.unpack("=H", p[:2])[0]
        elif kind in (CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE, CTRL_ATTR_MAXATTR):
            info[{CTRL_ATTR_VERSION: "version", CTRL_ATTR_HDRSIZE: "hdrsize",
                  CTRL_ATTR_MAXATTR: "maxattr"}[kind]] = u32(p)
        elif kind == CTRL_ATTR_OPS:
            for _, op in attrs(p):
                o = dict(attrs(op))
                info["ops"][u32(o[CTRL_ATTR_OP_ID])] = u32(o.get(CTRL_ATTR_OP_FLAGS, b"\0" * 4))
        elif kind == CTRL_ATTR_MCAST_GROUPS:
            for _, grp in attrs(p):
                info["groups"].append(dict(attrs(grp))[CTRL_ATTR_MCAST_GRP_NAME].rstrip(b"\0").decode())
    return info


def policy_dump(g, family_id):
    """{policy index: {attribute: {field: value}}}."""
    msgs, err = g.request(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, 1,
                          attr(CTRL_ATTR_FAMILY_ID, struct.pack("=H", family_id)),
                          NLM_F_REQUEST | NLM_F_DUMP)
    if err:
        raise SystemExit(f"policy dump: errno {err}")
    policies = {}
    for m in msgs:
        for kind, p in attrs(m):
            if kind != CTRL_ATTR_POLICY:
                continue
            for idx, pol in attrs(p):
                for a, fields in attrs(pol):
                    f = dict(attrs(fields))
                    policies.setdefault(idx, {})[a] = {
                        "type": NL_ATTR_TYPES[u32(f[NL_POLICY_TYPE_ATTR_TYPE])],
                        **{n: unsigned(f[k]) for n, k in (
                            ("min", NL_POLICY_TYPE_ATTR_MIN_VALUE_U),
                            ("max", NL_POLICY_TYPE_ATTR_MAX_VALUE_U),
                            ("min-len", NL_POLICY_TYPE_ATTR_MIN_LENGTH),
                            ("max-len", NL_POLICY_TYPE_ATTR_MAX_LENGTH)) if k in f}}
    return policies


def expected_policy(desc):
    """What the description's request set makes of each attribute."""
    sets = {s["name"]: s for s in desc["attribute-sets"]}
    req = sets["request"]
    full = {a["name"]: a for a in sets[req["subset-of"]]["attributes"]}
    out = {}
    for r in req["attributes"]:
        a = full[r["name"]]
        checks = a.get("checks", {})
        t = a["type"]
        if t in INT_BITS:
            p = {"type": t, "min": checks.get("min", 0), "max": checks.get("max", (1 << INT_BITS[t]) - 1)}
        elif t == "string":
            p = {"type": "string" if checks.get("unterminated-ok") else "nul-string"}
            if "max-len" in checks:
                p["max-len"] = checks["max-len"]
        elif t == "binary":
            p = {"type": "binary"}
            if "exact-len" in checks:
                p["min-len"] = p["max-len"] = checks["exact-len"]
            if "min-len" in checks:
                p["min-len"] = checks["min-len"]
            if "max-len" in checks:
                p["max-len"] = checks["max-len"]
        else:
            raise SystemExit(f"{a['name']}: no policy rule for type {t}")
        out[a["value"]] = (a["name"], p)
    return out


def check_family(desc, info):
    attr_max = max(a["value"] for a in desc["attribute-sets"][0]["attributes"])
    want = {"version": desc["version"], "hdrsize": 0, "maxattr": attr_max}
    return [f"family {k}: {info.get(k)}, described {v}" for k, v in want.items() if info.get(k) != v]


def check_policy(desc, g, info):
    pols = policy_dump(g, info["id"])
    errs = []
    if len(pols) != 1:
        errs.append(f"{len(pols)} policies, the family has one for all commands")
    got = pols.get(0, {})
    want = expected_policy(desc)
    for v in sorted(set(want) | set(got)):
        if v not in got:
            errs.append(f"attribute {v} {want[v][0]}: described {want[v][1]}, refused by the module")
        elif v not in want:
            errs.append(f"attribute {v}: taken by the module as {got[v]}, not in the request set")
        elif got[v] != want[v][1]:
            errs.append(f"attribute {v} {want[v][0]}: module {got[v]}, described {want[v][1]}")
    return errs


def op_flags(o):
    f = GENL_CMD_CAP_HASPOL
    if "do" in o:
        f |= GENL_CMD_CAP_DO
    if "dump" in o:
        f |= GENL_CMD_CAP_DUMP
    for flag in o.get("flags", []):
        f |= {"admin-perm": GENL_ADMIN_PERM, "uns-admin-perm": GENL_UNS_ADMIN_PERM}[flag]
    return f


def flag_text(f):
    names = ["admin", "do", "dump", "haspol", "uns-admin"]
    return "|".join(n for i, n in enumerate(names) if f & (1 << i)) or "none"


def check_ops(desc, info, skip=(), only=None):
    # Notifications and command 0 have no operation.
    want = {o["value"]: (o["name"], op_flags(o)) for o in desc["operations"]["list"]
            if "do" in o or "dump" in o}
    names = {o["value"]: o["name"] for o in desc["operations"]["list"]}
    errs = []
    for v in sorted(set(want) | set(info["ops"])):
        name = names.get(v, f"command {v}")
        if name in skip or (only is not None and name not in only):
            continue
        if v not in info["ops"]:
            errs.append(f"{name} ({v}): described {flag_text(want[v][1])}, no operation")
        elif v not in want:
            errs.append(f"{name} ({v}): an operation {flag_text(info['ops'][v])}, not described")
        elif info["ops"][v] != want[v][1]:
            errs.append(f"{name} ({v}): {flag_text(info['ops'][v])}, described {flag_text(want[v][1])}")
    if only is not None:
        errs += [f"{n}: not described" for n in only if n not in names.values()]
    return errs


def check_groups(desc, info):
    want = [g["name"] for g in desc.get("mcast-groups", {}).get("list", [])]
    if sorted(want) != sorted(info["groups"]):
        return [f"groups: module {info['groups']}, described {want}"]
    return []


def encode(a, value):
    """An attribute's payload as the description types it."""
    t = a["type"]
    if t in INT_BITS:
        fmt = {8: "B", 16: "H", 32: "I", 64: "Q"}[INT_BITS[t]]
        order = ">" if a.get("byte-order") == "big-endian" else "="
        if a.get("display-hint") == "ipv4":
            value = struct.unpack(">I", socket.inet_aton(value))[0]
        return struct.pack(order + fmt, int(value))
    if t == "string":
        return value.encode() + b"\0"
    raise SystemExit(f"cannot encode {a['name']} of type {t}")


def add_tunnel(desc, g, info, vlan, remote, local, key, port):
    full = {a["name"]: a for a in desc["attribute-sets"][0]["attributes"]}
    op = next(o for o in desc["operations"]["list"] if o["name"] == "add-tunnel")
    values = {"vlan-id": vlan, "encap-type": 2, "remote-ip": remote, "local-ip": local,
              "tunnel-key": key, "dst-port": port}
    payload = b"".join(attr(full[n]["value"], encode(full[n], values[n]))
                       for n in op["do"]["request"]["attributes"])
    _, err = g.request(info["id"], op["value"], desc["version"], payload, NLM_F_REQUEST | NLM_F_ACK)
    return [f"add-tunnel: errno {err}"] if err else []


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    desc = yaml.safe_load(open(argv[1]))
    what, rest = argv[2], argv[3:]
    g = Genl()
    info = family_info(g, desc["name"])
    if what == "family":
        errs = check_family(desc, info)
    elif what == "policy":
        errs = check_policy(desc, g, info)
    elif what == "ops":
        errs = check_ops(desc, info, skip=rest)
    elif what == "ops-only":
        errs = check_ops(desc, info, only=rest)
    elif what == "groups":
        errs = check_groups(desc, info)
    elif what == "add-tunnel" and len(rest) == 5:
        errs = add_tunnel(desc, g, info, *rest)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for e in errs:
        print(e)
    return 1 if errs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
