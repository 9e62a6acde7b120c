#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers of the long files (stress, replay, kmemleak). They run on a kernel
# built with KASAN, where their reports mean something, and on any other
# kernel only when the run names the file (kernel-test stress).

# debug_kernel: the running kernel has KASAN.
debug_kernel() {
	local cfg=/boot/config-$(uname -r)
	if [ -r /proc/config.gz ]; then
		zcat /proc/config.gz | grep -qx 'CONFIG_KASAN=y'
	else
		[ -r "$cfg" ] && grep -qx 'CONFIG_KASAN=y' "$cfg"
	fi
}

# heavy_selected FILE: whether FILE's tests run; the reason not in HEAVY_WHY.
heavy_selected() {
	local file=$1 pat ZQV_FILTERS=()
	debug_kernel && return 0
	# The run's own filters, as kernel-test wrote them for the guest.
	[ -r "$ZQV_RESULTS/config" ] && eval "$(grep '^ZQV_FILTERS=' "$ZQV_RESULTS/config")"
	for pat in "${ZQV_FILTERS[@]}"; do
		# shellcheck disable=SC2053
		[[ $file == $pat || $pat == "$file:"* ]] && return 0
	done
	HEAVY_WHY="not a KASAN kernel; name the file to run it here (kernel-test $file)"
	return 1
}

KMEMLEAK=/sys/kernel/debug/kmemleak
# What a scan that finds new suspects logs; the suspects themselves are
# judged from the report.
SUMMARY_RE='^kmemleak: [0-9]+ new suspected memory leaks'

kmemleak_ready() {
	heavy_selected kmemleak || { KMEMLEAK_WHY=$HEAVY_WHY; return 1; }
	[ -w "$KMEMLEAK" ] || { KMEMLEAK_WHY="no $KMEMLEAK (kernel without kmemleak)"; return 1; }
	# A kmemleak that turned itself off answers every read with an error.
	cat "$KMEMLEAK" >/dev/null 2>&1 || { KMEMLEAK_WHY="kmemleak is disabled: $(dmesg | grep -m1 'kmemleak:')"; return 1; }
}

# kmemleak_scan [PAUSE]: one scan (the write returns once it is done), then
# PAUSE seconds.
kmemleak_scan() {
	echo scan >"$KMEMLEAK" || return 1
	sleep "${1:-0}"
}

# Reports since the last check, less kmemleak's own summary lines.
other_reports() {
	kernel_reports | grep -Ev -- "$SUMMARY_RE"
}

# Ends a check on kmemleak: any report but the scans' summary lines fails
# it, and the next check starts after them.
skip_summaries() {
	local r
	r=$(other_reports)
	if [ -n "$r" ]; then
		check_err 1 "kernel report: $(head -n 1 <<<"$r")"
		klog_after "$ZQV_CHECK_MARK"
	fi
	# The summary lines are behind the new mark.
	kmsg_mark
	ZQV_CHECK_MARK=$ZQV_MARK
}
