#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""One table from Google Benchmark JSON files (scripts/bench)."""
import json
import re
import sys

PEERS = ["unordered_map+shared_mutex", "tbb::concurrent_hash_map", "libcuckoo"]
PEER_SHORT = {"unordered_map+shared_mutex": "umap", "tbb::concurrent_hash_map": "tbb", "libcuckoo": "cuckoo"}
NAME = re.compile(r"^(BM_\w+?)(?:<([^>]*)>)?((?:/[^/]+)*)$")


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def main(paths):
    rows = []
    for p in paths:
        with open(p) as f:
            text = f.read()
        # A filter that matches nothing in a program leaves its file empty.
        if not text.strip():
            continue
        rows += [b for b in json.loads(text)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not rows:
        sys.exit("report: no benchmark ran (check ZQV_BENCH_FILTER)")
    by_name = {b["name"].replace("/real_time", ""): b for b in rows}

    def parts(name):
        name = name.replace("/real_time", "")
        m = NAME.match(name)
        return (m.group(1), m.group(2), m.group(3)) if m else (name, None, "")

    # Per thread: wall time per frame times the threads sharing it.
    def per_thread_ns(b):
        return ns(b) * b.get("threads", 1)

    single = {}
    for b in rows:
        op, table, rest = parts(b["name"])
        if b.get("threads", 1) == 1:
            single[(op, table, re.sub(r"/threads:\d+", "", rest))] = b

    head = ["benchmark", "thr", "ns/frame", "Mfps/thr", "Mfps total", "scaling", "vs floor"] + \
        ["vs " + PEER_SHORT[p] for p in PEERS] + ["B/entry"]
    table = []
    for b in rows:
        op, tname, rest = parts(b["name"])
        if tname in PEERS:
            continue
        thr = b.get("threads", 1)
        t = per_thread_ns(b)
        total = thr * 1e3 / t
        row = [b["name"].replace("/real_time", ""), str(thr), "%.1f" % t, "%.2f" % (1e3 / t), "%.2f" % total]
        base = single.get((op, tname, re.sub(r"/threads:\d+", "", rest)))
        row.append("%.2fx" % (total / (1e3 / per_thread_ns(base))) if base and thr > 1 else "")
        floor = None
        if op.startswith("BM_Encap") and not op.endswith("InnerFrag"):
            floor = by_name.get("BM_FloorCopyAndHeaders" + rest)
        row.append("%.1fx" % (t / per_thread_ns(floor)) if floor else "")
        for p in PEERS:
            peer = by_name.get("%s<%s>%s" % (op, p, rest)) if tname else None
            row.append("%.2fx" % (t / per_thread_ns(peer)) if peer else "")
        row.append("%.0f" % b["bytes_per_entry"] if "bytes_per_entry" in b else "")
        table.append(row)
    # The peers' own rows, so the ratios can be checked.
    for b in rows:
        op, tname, rest = parts(b["name"])
        if tname not in PEERS:
            continue
        thr = b.get("threads", 1)
        t = per_thread_ns(b)
        base = single.get((op, tname, re.sub(r"/threads:\d+", "", rest)))
        scaling = "%.2fx" % (thr * 1e3 / t / (1e3 / per_thread_ns(base))) if base and thr > 1 else ""
        table.append([b["name"].replace("/real_time", ""), str(thr), "%.1f" % t, "%.2f" % (1e3 / t),
                      "%.2f" % (thr * 1e3 / t), scaling, ""] + [""] * len(PEERS) + [""])

    widths = [max(len(r[i]) for r in table + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r))
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in table:
        print(line(r))


if __name__ == "__main__":
    main(sys.argv[1:])
