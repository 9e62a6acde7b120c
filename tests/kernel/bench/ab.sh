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
	local round encap kos kv name metric v
	for round in $(seq "$BENCH_ROUNDS"); do
		for encap in $BENCH_CASES; do
			kos=$AB_KOS
			[ $((round % 2)) = 0 ] && kos=$(tr ' ' '\n' <<<"$AB_KOS" | tac | tr '\n' ' ')
			for kv in $kos; do
				name=${kv%%=*}
				teardown
				if [ "$name" = kernel ]; then
					kernel_setup "$encap" >/dev/null 2>&1
				else
					ZQV_KO=${kv#*=} module_setup "$encap" >/dev/null 2>&1
				fi || { log "$encap $name: setup failed"; continue; }
				in_ns cl1 ping -q -c 2 -i 0.2 -w 5 $SRV_IP >/dev/null ||
					log "$encap $name: no ping through"
				for metric in $BENCH_METRICS; do
					case $metric in
					tcp1) v=$(tcp_run 1) ;;
					tcp4) v=$(tcp_run 4) ;;
					pps64) v=$(pps_run) ;;
					esac
					printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$CPUS" "$encap" "$name" "$metric" \
						"$round" "$v" >>"$OUT"
					log "$CPUS cpu $encap $name $metric round $round: $v"
				done
			done
		done
	done
	teardown
}

ab_run
