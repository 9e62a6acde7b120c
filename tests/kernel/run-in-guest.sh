#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# PID 1 of the test guest (started by scripts/kernel-test): makes the
# read-only shared root usable, runs every selected test function in its own
# process under a time limit, and powers the guest off.

# In run order; dump goes last because the fault it hunts can take the
# kernel's generic netlink lock down with it. kmemleak_clear and kmemleak
# bracket the rest, so that the leak scan covers the whole run.
# wrap straddles a 32-bit kernel's tick counter wrap, five minutes after
# boot: it runs early, as soon as the wrap is WRAP_LEAD seconds away (its
# own lead and the longest test's), and otherwise in its place.
TEST_FILES=(kmemleak_clear lifecycle control vxlan softgre tso wire vlan stats counters mtu limits events syncconf diag metrics netlink_api python monitor stress churn replay package hostile wrap dump kmemleak)
WRAP_LEAD=110

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C

off() {
	sync
	echo b >/proc/sysrq-trigger
	sleep 10
}
trap off EXIT

# The guest writes in tmpfs /tmp and /run. A checkout that lies under the
# host's /tmp (a CI clone, say) stays visible: its top directory is bound
# back over the new /tmp.
cfg=$(sed -n 's/.*zqv.config=\([^ ]*\).*/\1/p' /proc/cmdline)
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/host-tmp
mount --rbind /tmp /run/host-tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp
for p in "$cfg" "$0"; do
	case $p in
	/tmp/?*)
		first=${p#/tmp/}
		first=${first%%/*}
		if [ ! -e "/tmp/$first" ]; then
			mkdir -p "/tmp/$first"
			mount --rbind "/run/host-tmp/$first" "/tmp/$first"
		fi
		;;
	esac
done
mkdir -p /run/netns /run/lock
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null

res=${cfg%/*}
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results "$res" || exit 1
# shellcheck disable=SC1090
. "$cfg"
# Files outside the suite that kernel-test was told of (--file) go last.
TEST_FILES+=("${ZQV_EXTRA_FILES[@]}")
export ZQV_TOP ZQV_KO ZQVCTL ZQV_RESULTS ZQV_TRACE
awk '{ print $1 }' /proc/uptime >"$ZQV_RESULTS/boot-time"

hostname zqv-guest
dmesg -n 1
ip link set lo up
# IPv6 stays off everywhere: its autoconfiguration traffic would make the
# packet counts the tests compare unpredictable.
# New namespaces take these from the initial one.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
	net.core.devconf_inherit_init_net=1
# A CPU that loops in the kernel leaves nothing to run the tests' time
# limits: the guest panics instead, and kernel-test boots it again for the
# tests after the one that did it.
sysctl -qw kernel.softlockup_panic=1 2>/dev/null
# The guest's own modules; a kernel with them built in answers 0 or an error
# that does not matter.
for m in veth vxlan ip_gre 8021q bridge pktgen virtio_net; do
	modprobe -q "$m" 2>/dev/null
done

selected() {
	local name=$1 f=$2 pat
	[ ${#ZQV_FILTERS[@]} -eq 0 ] && return 0
	for pat in "${ZQV_FILTERS[@]}"; do
		# shellcheck disable=SC2053
		[[ $f == $pat || $name == $pat ]] && return 0
	done
	return 1
}

# result NAME STATE [DETAIL]: a result line of the runner's own, as the
# tests write theirs.
result() {
	printf "TEST: %-60s  [%s]\n" "$1" "$2" >>"$ZQV_RESULTS/tests.log"
	[ -z "${3-}" ] || printf "\t%s\n" "$3" >>"$ZQV_RESULTS/tests.log"
}

tdir=$ZQV_TOP/tests/kernel
reports=$(bash "$tdir/lib.sh" --boot-reports)
if [ -n "$reports" ]; then
	result "guest: no kernel report during boot" FAIL "$(head -n 1 <<<"$reports")"
else
	result "guest: no kernel report during boot" " OK "
fi

# A guest that died in a test is booted again by kernel-test, which marks
# that test as run; each boot skips the tests run before. The test running
# now is in $ZQV_RESULTS/running, on the host as soon as it is written.
ran_before() {
	grep -qxF "$1" "$ZQV_RESULTS/ran" 2>/dev/null
}

run_test() {
	local f=$1 t=$2 name=$1:$2 log before after t0 t1 rc factor limit
	log=$ZQV_RESULTS/logs/$f.$t.log
	# A test that needs longer than most says by how much.
	factor=$(bash "$tdir/$f.sh" --timeout-factor "$t" 2>/dev/null)
	limit=$((ZQV_TEST_TIMEOUT * ${factor:-1}))
	echo "$name" >"$ZQV_RESULTS/running"
	before=$(wc -l <"$ZQV_RESULTS/tests.log")
	t0=$(date +%s.%N)
	timeout -k 10 "$limit" bash "$tdir/$f.sh" "$t" >"$log" 2>&1
	rc=$?
	t1=$(date +%s.%N)
	after=$(wc -l <"$ZQV_RESULTS/tests.log")
	if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
		result "$name: finished within ${limit}s" FAIL
	elif [ "$after" -eq "$before" ]; then
		result "$name: exited $rc without a result" FAIL
	fi
	awk -v n="$name" -v a="$t0" -v b="$t1" 'BEGIN { printf "%s\t%.1f\n", n, b - a }' >>"$ZQV_RESULTS/times.tsv"
	# Whatever a crashed or timed-out test left behind.
	bash "$tdir/lib.sh" --cleanup >>"$log" 2>&1
	echo "$name" >>"$ZQV_RESULTS/ran"
	rm -f "$ZQV_RESULTS/running"
}

# The selected tests of file $1 in $2.
file_tests() {
	local t tests
	if ! tests=$(bash "$tdir/$1.sh" --list 2>&1); then
		result "$1: lists its tests" FAIL "$tests"
		return 1
	fi
	for t in $tests; do
		if selected "$1:$t" "$1" && ! ran_before "$1:$t"; then
			printf '%s\n' "$t"
		fi
	done
}

wrap_tests=$(file_tests wrap)
wrap_hz=
[ -z "$wrap_tests" ] || [ "$(bash "$tdir/lib.sh" --kernel-long-bits)" != 32 ] ||
	wrap_hz=$(bash "$tdir/lib.sh" --tick-hz)
for f in "${TEST_FILES[@]}"; do
	[ "$f" != wrap ] || [ -n "$wrap_tests" ] || continue
	tests=$(file_tests "$f") || continue
	[ "$f" != wrap ] || tests=$wrap_tests
	for t in $tests; do
		if [ -n "$wrap_hz" ] && [ "$f" != wrap ]; then
			left=$(bash "$tdir/lib.sh" --tick-wrap-in "$wrap_hz")
			if [ -n "$left" ] && [ "$left" -le "$WRAP_LEAD" ]; then
				for w in $wrap_tests; do
					run_test wrap "$w"
				done
				wrap_tests=
				wrap_hz=
			fi
		fi
		run_test "$f" "$t"
	done
done

# A debug kernel's lock checker switches itself off at its first report.
if [ -r /proc/lockdep_stats ]; then
	if grep -Eq '^ *debug_locks: +1$' /proc/lockdep_stats; then
		result "guest: lock checker still on after the suite" " OK "
	else
		result "guest: lock checker still on after the suite" FAIL
	fi
fi
dmesg >"$ZQV_RESULTS/dmesg.txt"
touch "$ZQV_RESULTS/done"
