#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Picture of scripts/kernel-bench's table: one panel per metric, in each a
group of bars per vCPU count and path, the module beside the kernel (or
every build of an --ab run), the median with the range of the rounds as a
whisker and the ratio to the first above the group. Runs under Debian's
python3 with python3-matplotlib; without matplotlib it says so and exits 3.
The rows come from kernel-report.py, so both show the same figures."""
import math
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing left in the source tree
report = __import__("kernel-report")

COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"]


def panels(data):
    """[(metric, [(cpus, encap)...])] in the table's order."""
    out = {}
    for cpus, encap, metric in report.rows(data):
        out.setdefault(metric, []).append((cpus, encap))
    return sorted(out.items(), key=lambda kv: report.metric_key(kv[0]))


def ratio_of(names):
    """The ratio the table shows: module/kernel, or for --ab the second
    build over the first."""
    if len(names) < 2:
        return names[0], None
    if names[:2] == ["module", "kernel"]:
        return names[0], names[1]
    return names[1], names[0]


def draw(ax, metric, groups, data, names):
    scale = report.metric_scale(metric)
    width = 0.8 / len(names)
    top = 0.0
    group_top = [0.0] * len(groups)
    for i, name in enumerate(names):
        xs, meds, lo, hi = [], [], [], []
        for g, (cpus, encap) in enumerate(groups):
            vals = [v / scale for v in data.get((cpus, encap, metric, name), [])]
            if not vals:
                continue
            med = statistics.median(vals)
            xs.append(g + (i - (len(names) - 1) / 2) * width)
            meds.append(med)
            lo.append(med - min(vals))
            hi.append(max(vals) - med)
            top = max(top, max(vals))
            group_top[g] = max(group_top[g], max(vals))
        ax.bar(xs, meds, width, yerr=[lo, hi], capsize=2, label=name,
               color=COLOURS[i % len(COLOURS)], error_kw={"elinewidth": 0.8})
    num, den = ratio_of(names)
    for g, (cpus, encap) in enumerate(groups):
        a = data.get((cpus, encap, metric, num), [])
        b = data.get((cpus, encap, metric, den), [])
        if a and b and statistics.median(b):
            ratio = statistics.median(a) / statistics.median(b)
            ax.annotate(f"{ratio:.2f}x", (g, group_top[g] + top * 0.02), ha="center", fontsize=7)
    ax.set_title(report.metric_name(metric), fontsize=9)
    ax.set_ylabel(report.metric_unit(metric), fontsize=8)
    ax.set_ylim(0, top * 1.15 if top else 1)
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([f"{encap}\n{cpus} vCPU" for cpus, encap in groups], fontsize=7)
    ax.tick_params(axis="y", labelsize=7)
    ax.grid(axis="y", linewidth=0.3)
    ax.set_axisbelow(True)


def main(tsv, png):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        print(f"kernel-plot: no picture, {e} (apt-get install python3-matplotlib)", file=sys.stderr)
        return 3
    data = report.load(tsv)
    if not data:
        print(f"kernel-plot: no figures in {tsv}", file=sys.stderr)
        return 1
    names = report.impl_names(data)
    ps = panels(data)
    cols = 2 if len(ps) > 1 else 1
    nrows = math.ceil(len(ps) / cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(6 * cols, 2.4 * nrows + 0.6), squeeze=False)
    for ax, (metric, groups) in zip(axes.flat, ps):
        draw(ax, metric, groups, data, names)
    for ax in list(axes.flat)[len(ps):]:
        ax.set_visible(False)
    num, den = ratio_of(names)
    ratio = f"; {num}/{den} above the bars" if den else ""
    fig.suptitle(f"kernel-bench: median of the rounds, whiskers the range{ratio}", fontsize=10)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper right", fontsize=8, ncol=len(names))
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.45 / fig.get_figheight()))
    fig.savefig(png, dpi=80)
    print(f"kernel-plot: {png}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: kernel-plot.py BENCH.TSV PICTURE.png|.svg")
    sys.exit(main(sys.argv[1], sys.argv[2]))
