#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Sums a function_graph trace per function: calls, inclusive time, time
per call. Under kernel-bench --icount the times are guest instructions
(1 ns each), so they compare paths without the host's noise; the tracing
itself adds to every traced call it encloses."""
import collections
import re
import sys

LINE = re.compile(r"([\d.]+) us\s+\|\s+(.*)$")
CLOSE = re.compile(r"\}\s*/\*\s*([\w.]+)(?:\s+\[\w+\])?\s*\*/")
LEAF = re.compile(r"([\w.]+)(?:\s+\[\w+\])?\(\);")


def main(path):
    total = collections.defaultdict(float)
    calls = collections.Counter()
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.search(line)
            if not m:
                continue
            rest = m.group(2).strip()
            m2 = CLOSE.match(rest) or LEAF.match(rest)
            if not m2:
                continue
            total[m2.group(1)] += float(m.group(1))
            calls[m2.group(1)] += 1
    print(f"{'function':40s} {'calls':>8s} {'total ms':>10s} {'us/call':>9s}")
    for name, t in sorted(total.items(), key=lambda x: -x[1]):
        print(f"{name:40s} {calls[name]:8d} {t / 1000:10.2f} {t / calls[name]:9.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
