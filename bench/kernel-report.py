#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Table of scripts/kernel-bench: one row per vCPU count, encapsulation and
metric, the module's and the kernel's median and range over the rounds, and
the ratio of the medians, module/kernel. A vCPU count Ni marks a guest
under instruction counting, whose figures are per guest instruction time."""
import statistics
import sys
from collections import defaultdict

KERNEL_NAME = {
    "vlan": "bridge+8021q",
    "vxlan": "bridge+vxlan",
    "softgre": "bridge+gretap.vlan",
}
METRIC_NAME = {
    "tcp1": "TCP 1 stream, Mbit/s",
    "tcp4": "TCP 4 streams, Mbit/s",
    "pps64": "64-byte frames, kpps",
}
ORDER = {k: i for i, k in enumerate(["vlan", "vxlan", "softgre", "tcp1", "tcp4", "pps64"])}


def cell(vals, scale):
    if not vals:
        return "-", None
    vals = [v / scale for v in vals]
    med = statistics.median(vals)
    if len(vals) == 1:
        return f"{med:.1f}", med
    return f"{med:.1f} ({min(vals):.1f}-{max(vals):.1f})", med


def ab_table(data, names):
    """kernel-bench --ab: every build's median (range), and its ratio to the
    first build's median."""
    rows = sorted({k[:3] for k in data}, key=lambda k: (k[0], ORDER.get(k[1], 9), ORDER.get(k[2], 9)))
    head = ["vCPUs", "path", "metric"] + names + [f"{n}/{names[0]}" for n in names[1:]]
    table = [head]
    for cpus, encap, metric in rows:
        scale = 1000.0 if metric == "pps64" else 1.0
        cells = [cell(data[(cpus, encap, metric, n)], scale) for n in names]
        base = cells[0][1]
        ratios = [f"{c[1] / base:.3f}x" if c[1] is not None and base else "-" for c in cells[1:]]
        table.append([cpus, encap, METRIC_NAME.get(metric, metric)] + [c[0] for c in cells] + ratios)
    return table


def main(path):
    data = defaultdict(list)
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 6:
                continue
            cpus, encap, impl, metric, _round, value = parts
            try:
                v = float(value)
            except ValueError:
                continue
            if v != v:  # a failed run
                continue
            data[(cpus, encap, metric, impl)].append(v)

    def cpu_key(c):
        # Plain vCPU counts first, the instruction-counted runs (Ni) after.
        return (c.endswith("i"), int(c.rstrip("i") or 0))

    names = []
    for k in data:
        if k[3] not in names:
            names.append(k[3])
    if set(names) - {"module", "kernel"}:
        print_table(ab_table(data, names))
        return

    rows = sorted({k[:3] for k in data},
                  key=lambda k: (cpu_key(k[0]), ORDER.get(k[1], 9), ORDER.get(k[2], 9)))
    head = ["vCPUs", "path", "metric", "module median (range)", "kernel median (range)", "kernel path", "module/kernel", "n"]
    table = [head]
    for cpus, encap, metric in rows:
        scale = 1000.0 if metric == "pps64" else 1.0
        m, mm = cell(data[(cpus, encap, metric, "module")], scale)
        k, km = cell(data[(cpus, encap, metric, "kernel")], scale)
        ratio = f"{mm / km:.2f}x" if mm is not None and km else "-"
        n = max(len(data[(cpus, encap, metric, "module")]), len(data[(cpus, encap, metric, "kernel")]))
        table.append([cpus, encap, METRIC_NAME.get(metric, metric), m, k,
                      KERNEL_NAME.get(encap, "?"), ratio, str(n)])
    print_table(table)


def print_table(table):
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: kernel-report.py BENCH.TSV")
    main(sys.argv[1])
