#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Table of scripts/kernel-bench: one row per vCPU count, encapsulation and
metric, the module's and the kernel's median and range over the rounds, and
the ratio of the medians, module/kernel. A vCPU count Ni marks a guest
under instruction counting, whose figures are per guest instruction time.
A frame rate of frames larger than 64 bytes gets a second row in Mbit/s.
bench/kernel-plot.py draws the same rows with the functions here."""
import re
import statistics
import sys
from collections import defaultdict

KERNEL_NAME = {
    "vlan": "bridge+8021q",
    "vxlan": "bridge+vxlan",
    "softgre": "bridge+gretap.vlan",
}
# decapV: one bridge port for every VLAN.
DECAP_KERNEL_NAME = {
    "vlan": "vlan-filtering bridge",
    "vxlan": "bridge+vxlan external",
    "softgre": "bridge+gretap external",
}
ENCAP_ORDER = {k: i for i, k in enumerate(["vlan", "vxlan", "softgre"])}
MBIT = ":Mbit"
PPS = re.compile(r"pps(\d+)(?:f(\d+))?$")


def split_metric(metric):
    """(kind, number, flows, in Mbit/s) of a metric name."""
    mbit = metric.endswith(MBIT)
    base = metric[: -len(MBIT)] if mbit else metric
    m = PPS.match(base)
    if m:
        return "pps", int(m.group(1)), int(m.group(2) or 1), mbit
    m = re.match(r"(tcp|flood|decap)(\d+)$", base)
    if m:
        return m.group(1), int(m.group(2)), 1, mbit
    return base, 0, 1, mbit


def metric_name(metric):
    kind, num, flows, mbit = split_metric(metric)
    if kind == "tcp":
        return f"TCP {num} stream{'s' if num > 1 else ''}, Mbit/s"
    if kind == "pps":
        unit = "Mbit/s" if mbit else "kpps"
        return f"{num}-byte frames, {flows} flow{'s' if flows > 1 else ''}, {unit}"
    if kind == "flood":
        return f"broadcast to {num} access ifaces, kpps"
    if kind == "decap":
        return f"to VLAN {num} of 4094 tunnels, kpps"
    return metric


def metric_unit(metric):
    return "Mbit/s" if metric.startswith("tcp") or metric.endswith(MBIT) else "kpps"


def metric_scale(metric):
    """What a recorded value is divided by for the table."""
    return 1.0 if metric_unit(metric) == "Mbit/s" else 1000.0


def metric_key(metric):
    kind, num, flows, mbit = split_metric(metric)
    order = {"tcp": 0, "pps": 1, "flood": 2, "decap": 3}
    # The Mbit/s row right after its frame rate.
    return (order.get(kind, 9), kind, num, mbit, flows)


def kernel_path(encap, metric):
    if metric.startswith("decap"):
        return DECAP_KERNEL_NAME.get(encap, "?")
    return KERNEL_NAME.get(encap, "?")


def cpu_key(c):
    # Plain vCPU counts first, the instruction-counted runs (Ni) after.
    return (c.endswith("i"), int(c.rstrip("i") or 0))


def load(path):
    """{(cpus, encap, metric, impl): [values]} from bench.tsv, failed runs
    left out, with the Mbit/s rows of the larger frames added."""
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
            kind, size, _flows, _mbit = split_metric(metric)
            if kind == "pps" and size > 64:
                data[(cpus, encap, metric + MBIT, impl)].append(v * size * 8 / 1e6)
    return data


def impl_names(data):
    names = []
    for k in data:
        if k[3] not in names:
            names.append(k[3])
    # module before kernel, whatever ran first.
    if set(names) <= {"module", "kernel"}:
        names.sort(key=lambda n: n != "module")
    return names


def rows(data):
    return sorted({k[:3] for k in data},
                  key=lambda k: (cpu_key(k[0]), ENCAP_ORDER.get(k[1], 9), metric_key(k[2])))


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
    head = ["vCPUs", "path", "metric"] + names + [f"{n}/{names[0]}" for n in names[1:]]
    table = [head]
    for cpus, encap, metric in rows(data):
        scale = metric_scale(metric)
        cells = [cell(data[(cpus, encap, metric, n)], scale) for n in names]
        base = cells[0][1]
        ratios = [f"{c[1] / base:.3f}x" if c[1] is not None and base else "-" for c in cells[1:]]
        table.append([cpus, encap, metric_name(metric)] + [c[0] for c in cells] + ratios)
    return table


def main(path):
    data = load(path)
    names = impl_names(data)
    if set(names) - {"module", "kernel"}:
        print_table(ab_table(data, names))
        return

    head = ["vCPUs", "path", "metric", "module median (range)", "kernel median (range)", "kernel path", "module/kernel", "n"]
    table = [head]
    for cpus, encap, metric in rows(data):
        scale = metric_scale(metric)
        m, mm = cell(data[(cpus, encap, metric, "module")], scale)
        k, km = cell(data[(cpus, encap, metric, "kernel")], scale)
        ratio = f"{mm / km:.2f}x" if mm is not None and km else "-"
        n = max(len(data[(cpus, encap, metric, "module")]), len(data[(cpus, encap, metric, "kernel")]))
        table.append([cpus, encap, metric_name(metric), m, k, kernel_path(encap, metric), ratio, str(n)])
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
