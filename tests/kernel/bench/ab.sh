#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A/B of module builds in one guest (kernel-bench --ab): AB_KOS holds
# NAME=PATH pairs, and NAME kernel stands for the kernel's bridge path. Each
# round runs every build on every case and metric, in the reverse order
# every other round, against drift of the host. The impl column of
# bench.tsv carries NAME.

# shellcheck source=tests/kernel/bench/bench.sh
source "$(dirname "$0")/bench.sh"

ab_run() {
	local round encap kos kv name
	select_metrics
	for round in $(seq "$BENCH_ROUNDS"); do
		for encap in $BENCH_CASES; do
			kos=$AB_KOS
			[ $((round % 2)) = 0 ] && kos=$(tr ' ' '\n' <<<"$AB_KOS" | tac | tr '\n' ' ')
			for kv in $kos; do
				name=${kv%%=*}
				if [ "$name" = kernel ]; then
					run_impl "$encap" kernel kernel "$round"
				else
					ZQV_KO=${kv#*=} run_impl "$encap" module "$name" "$round"
				fi
			done
		done
	done
	teardown
}

ab_run
