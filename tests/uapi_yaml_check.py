#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""uapi_yaml_check.py YAML HEADER [PYTHON_PACKAGE_DIR]

The family's description (module/zqv_brel.yaml) against the C header that
user space compiles with, and optionally against the Python controller
module's attribute tables: every enum, command, attribute and define of
one must be in the other with the same number. Prints each difference and
exits 1 when there is one.
"""
import re
import sys

try:
    import yaml
except ImportError:
    raise SystemExit("uapi_yaml_check: no PyYAML for /usr/bin/python3 (Debian's python3-yaml)")


def c_name(*parts):
    return "".join(parts).upper().replace("-", "_")


def header_enums(text):
    """{enum name: {enumerator: value}} and {define: value} of a C header."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    enums = {}
    for name, body in re.findall(r"enum\s+(\w+)\s*\{(.*?)\}", text, flags=re.S):
        values, nxt = {}, 0
        for item in filter(None, (i.strip() for i in body.split(","))):
            m = re.fullmatch(r"(\w+)(?:\s*=\s*(\w+))?", item)
            if not m:
                raise SystemExit(f"enum {name}: cannot read '{item}'")
            if m.group(2) is not None:
                v = m.group(2)
                nxt = int(v, 0) if v[0].isdigit() else values[v]
            values[m.group(1)] = nxt
            nxt += 1
        enums[name] = values
    defines = dict(re.findall(r"#define[ \t]+(\w+)[ \t]+(\S[^\n]*)", text))
    return enums, defines


def yaml_enums(desc):
    """The same shape, as the description says the header must be."""
    enums = {}
    for d in desc.get("definitions", []):
        if d["type"] != "enum":
            continue
        prefix = d.get("name-prefix", desc["name"] + "-" + d["name"] + "-")
        enums[d["enum-name"]] = {c_name(prefix, e["name"]): e["value"] for e in d["entries"]}
    for s in desc["attribute-sets"]:
        if "subset-of" in s:
            continue
        vals = {c_name(s["name-prefix"], a["name"]): a["value"] for a in s["attributes"]}
        top = max(vals.values())
        vals[c_name(s["attr-cnt-name"])] = top + 1
        enums[s["enum-name"]] = vals
    ops = desc["operations"]
    vals = {c_name(ops["name-prefix"], o["name"]): o["value"] for o in ops["list"]}
    vals[c_name("__", ops["name-prefix"], "max")] = max(vals.values()) + 1
    enums[ops["enum-name"]] = vals
    return enums


def yaml_defines(desc):
    d = {
        c_name(desc["c-family-name"]): '"%s"' % desc["name"],
        c_name(desc["c-version-name"]): str(desc["version"]),
    }
    for g in desc.get("mcast-groups", {}).get("list", []):
        d[c_name(g["c-define-name"])] = '"%s"' % g["name"]
    for s in desc["attribute-sets"]:
        if "attr-max-name" in s:
            d[c_name(s["attr-max-name"])] = "(%s - 1)" % c_name(s["attr-cnt-name"])
    ops = desc["operations"]
    d[c_name(ops["name-prefix"], "max")] = "(%s - 1)" % c_name("__", ops["name-prefix"], "max")
    return d


def references(desc):
    """Names the description uses that it does not define."""
    errs = []
    sets = {s["name"]: s for s in desc["attribute-sets"]}
    enums = {d["name"] for d in desc.get("definitions", [])}
    groups = {g["name"] for g in desc.get("mcast-groups", {}).get("list", [])}
    for s in sets.values():
        if "subset-of" in s:
            names = {a["name"] for a in sets[s["subset-of"]]["attributes"]}
            errs += [f"set {s['name']}: {a['name']} not in {s['subset-of']}"
                     for a in s["attributes"] if a["name"] not in names]
            continue
        for a in s["attributes"]:
            if "enum" in a and a["enum"] not in enums:
                errs.append(f"{s['name']}.{a['name']}: no enum {a['enum']}")
            if a["type"] == "nest" and a.get("nested-attributes") not in sets:
                errs.append(f"{s['name']}.{a['name']}: no set {a.get('nested-attributes')}")
    for o in desc["operations"]["list"]:
        if "attribute-set" not in o:
            continue
        names = {a["name"] for a in sets[o["attribute-set"]]["attributes"]}
        for kind in ("do", "dump"):
            for part in ("request", "reply"):
                for a in o.get(kind, {}).get(part, {}).get("attributes", []):
                    if a not in names:
                        errs.append(f"{o['name']} {kind} {part}: no attribute {a}")
        for a in o.get("event", {}).get("attributes", []):
            if a not in names:
                errs.append(f"{o['name']} event: no attribute {a}")
        if "mcgrp" in o and o["mcgrp"] not in groups:
            errs.append(f"{o['name']}: no group {o['mcgrp']}")
    return errs


def compare(what, want, got):
    errs = []
    for k in sorted(set(want) | set(got)):
        if k not in got:
            errs.append(f"{what}: {k} = {want[k]} described, missing")
        elif k not in want:
            errs.append(f"{what}: {k} = {got[k]} not described")
        elif want[k] != got[k]:
            errs.append(f"{what}: {k} is {got[k]}, described as {want[k]}")
    return errs


def check_header(desc, path):
    enums, defines = header_enums(open(path).read())
    want = yaml_enums(desc)
    errs = []
    for name in sorted(set(want) | set(enums)):
        errs += compare(f"{path}: enum {name}", want.get(name, {}), enums.get(name, {}))
    want_defs = yaml_defines(desc)
    errs += compare(f"{path}: #define", want_defs, defines)
    return errs


# The Python module's nla types for the description's types.
PY_TYPES = {"u8": "uint8", "u16": "uint16", "u32": "uint32", "u64": "uint64",
            "string": "asciiz", "binary": "hex", "nest": None, "pad": "none", "unused": "none"}


def check_python(desc, pkgdir):
    sys.path.insert(0, pkgdir)
    import zqv_brel  # noqa: E402

    errs = []
    sets = {s["name"]: s for s in desc["attribute-sets"]}
    for set_name, cls in (("zqv", zqv_brel.zqvmsg), ("drops", zqv_brel.zqvmsg.drops)):
        attrs = {a["value"]: a for a in sets[set_name]["attributes"]}
        prefix = sets[set_name]["name-prefix"]
        table = dict(enumerate(cls.nla_map))
        for v in sorted(set(attrs) | set(table)):
            if v not in table:
                errs.append(f"python {set_name}: attribute {v} missing")
                continue
            name, kind = table[v]
            a = attrs.get(v)
            if a is None:
                if kind != "none":
                    errs.append(f"python {set_name}: {v} {name} is not described")
                continue
            if name != c_name(prefix, a["name"]):
                errs.append(f"python {set_name}: {v} is {name}, described {c_name(prefix, a['name'])}")
            want = PY_TYPES[a["type"]]
            if a["type"] == "nest":
                want = a["nested-attributes"]
            elif a.get("byte-order") == "big-endian":
                want = {"u16": "be16", "u32": "be32"}[a["type"]]
            if a.get("display-hint") == "ipv4":
                want = "ip4addr"
            if a.get("display-hint") == "mac":
                want = "l2addr"
            if kind != want:
                errs.append(f"python {set_name}: {name} is {kind}, described {want}")
    ops = {c_name("zqv-cmd-", o["name"]): o["value"] for o in desc["operations"]["list"]}
    errs += compare("python commands", ops, zqv_brel.COMMANDS)
    for d in desc["definitions"]:
        got = getattr(zqv_brel, d["enum-name"].upper()[4:], None)
        if got is None:
            errs.append(f"python: no table for {d['enum-name']}")
            continue
        errs += compare(f"python {d['enum-name']}", {e["name"]: e["value"] for e in d["entries"]}, got)
    if zqv_brel.FAMILY != desc["name"] or zqv_brel.MCGRP_EVENTS != "events":
        errs.append("python: family or group name differs")
    return errs


def main(argv):
    if len(argv) not in (3, 4):
        raise SystemExit(__doc__)
    desc = yaml.safe_load(open(argv[1]))
    errs = references(desc) + check_header(desc, argv[2])
    if len(argv) == 4:
        errs += check_python(desc, argv[3])
    for e in errs:
        print(e)
    if errs:
        return 1
    print(f"{argv[1]}: in step with {', '.join(argv[2:])}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
