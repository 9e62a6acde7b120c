#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs before every other file: forgets what the kernel itself left
# unreferenced while booting, so that kmemleak.sh, after all of them, sees
# only what the suite left.

ALL_TESTS="kmemleak_clear"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/heavy.sh"

kmemleak_clear() {
	kmemleak_ready || { log_test_skip "kmemleak: suspects from before the suite cleared" "$KMEMLEAK_WHY"; return 0; }
	RET=0
	kmemleak_scan && echo clear >"$KMEMLEAK"
	check_err $? "scan or clear failed"
	skip_summaries
	log_test "kmemleak: suspects from before the suite cleared"
}

run_tests "$@"
