#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Memory the module leaked, found by kmemleak once the module is gone. Runs
# after every other file (kmemleak_clear.sh runs before them): scans twice
# and fails on any object whose allocation backtrace passes through
# zqv_brel. Other suspects are the kernel's own: they are printed, not
# judged.
#
# After rmmod the module's code addresses no longer resolve to symbols, so
# kmemleak prints them as bare addresses in the module area. No other module
# is unloaded in these runs (the debug kernel has the rest built in), so a
# bare module address in a backtrace is zqv_brel's.

ALL_TESTS="kmemleak_after_unload"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/heavy.sh"

# zqv_leaks REPORT: the records of REPORT whose backtrace is the module's.
zqv_leaks() {
	awk '
		/^unreferenced object/ { flush(); rec = $0 "\n"; mine = 0; next }
		{ rec = rec $0 "\n" }
		# A resolved frame of the module, or a bare address in the module
		# area (0xffffffffa0000000 up), which is one of an unloaded module.
		/\[zqv_brel\]/ || /\] zqv_/ || /\] 0xffffffff[a-f][0-9a-f]+$/ { mine = 1 }
		function flush() { if (mine) printf "%s", rec; rec = ""; mine = 0 }
		END { flush() }' <<<"$1"
}

kmemleak_after_unload() {
	local report mine others
	kmemleak_ready || { log_test_skip "kmemleak: no leak from zqv_brel" "$KMEMLEAK_WHY"; return 0; }
	RET=0
	! gw_loaded || timeout 60 rmmod zqv_brel
	check_err $? "zqv_brel still loaded and rmmod failed"
	# Objects younger than 5 s are never reported, and an object becomes
	# a suspect only once a scan found no reference to it: two scans with
	# the kernel's RCU callbacks and deferred frees run in between.
	kmemleak_scan 6 && kmemleak_scan
	check_err $? "scan failed"
	report=$(cat "$KMEMLEAK")
	mine=$(zqv_leaks "$report")
	others=$(grep -c '^unreferenced object' <<<"$report")
	echo "kmemleak: $others suspect(s) in all"
	if [ -n "$report" ]; then
		echo "--- the whole kmemleak report:"
		echo "$report"
	fi
	[ -z "$mine" ]
	check_err $? "leak from zqv_brel: $(grep -c '^unreferenced object' <<<"$mine") object(s), first: $(head -n 1 <<<"$mine")"
	skip_summaries
	log_test "kmemleak: no leak from zqv_brel"
}

run_tests "$@"
