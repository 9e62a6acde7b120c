#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers of the real-kernel suite, in the manner of the kernel's
# selftests/net/lib.sh. A test file sources this, sets ALL_TESTS, defines one
# function per test and ends with: run_tests "$@".
#
# A test sets RET=0, runs its steps, folds each result in with check_err or
# check_fail, and closes with log_test. Every log_test also fails the check
# when the kernel logged a report (WARNING, BUG, KASAN, lockdep, ...) since
# the check before it. Namespaces, devices, background processes and the
# module itself are removed after each test.

ZQVCTL=${ZQVCTL:-zqvctl}
ZQV_RESULTS=${ZQV_RESULTS:-/tmp}
ZQV_KO=${ZQV_KO:-zqv_brel.ko}

# Addresses. The underlay: the gateway, the concentrator and a second
# sender on the concentrator's link. The clients' subnet: the host behind the
# concentrator and the clients.
GW_IP=192.0.2.1
CONC_IP=192.0.2.2
ROGUE_IP=192.0.2.3
SRV_IP=198.51.100.1
CL1_IP=198.51.100.11
CL2_IP=198.51.100.12
CL3_IP=198.51.100.13

# shellcheck source=reports.sh
source "$(dirname "${BASH_SOURCE[0]}")/reports.sh"

# A test that needs more than the runner's time limit, by test name: how
# many times that limit it may take.
declare -A TIMEOUT_FACTOR

RET=0
retmsg=
XFAIL_REASON=
ZQV_TEST=
ZQV_NS=()
ZQV_DEVS=()
ZQV_PIDS=()
# Commands (for eval) that undo what a test did outside its namespaces,
# devices and processes, run first by the cleanup.
ZQV_UNDO=()
ZQV_MARKS=0

check_err() {
	local err=$1 msg=$2
	if [ "$RET" -eq 0 ] && [ "$err" -ne 0 ]; then
		RET=$err
		retmsg=$msg
	fi
}

check_fail() {
	local err=$1 msg=$2
	if [ "$RET" -eq 0 ] && [ "$err" -eq 0 ]; then
		RET=1
		retmsg=$msg
	fi
}

# A line into the kernel log from which later reads start; its text in
# ZQV_MARK.
kmsg_mark() {
	ZQV_MARKS=$((ZQV_MARKS + 1))
	ZQV_MARK="zqv-ktest: mark $$.$ZQV_MARKS"
	echo "$ZQV_MARK" >/dev/kmsg
}

# The kernel log after mark $1, without timestamps.
klog_after() {
	dmesg --notime | awk -v m="$1" 'on { print } $0 == m { on = 1 }'
}

# The kernel log since the test began or since the last klog_mark.
klog_mark() {
	kmsg_mark
	ZQV_LOG_MARK=$ZQV_MARK
}
klog() { klog_after "$ZQV_LOG_MARK"; }

# Waits up to $1 seconds for the kernel log (since the last klog_mark) to
# hold a line matching the extended regex $2.
klog_wait() {
	local t=$1 re=$2 i
	for ((i = 0; i < t * 5; i++)); do
		klog | grep -Eq -- "$re" && return 0
		sleep 0.2
	done
	return 1
}

kernel_reports() {
	klog_after "$ZQV_CHECK_MARK" | grep -E -- "$REPORT_RE"
}

# Reports from before the first test: one there (the kernel's own, say)
# also turns lockdep off for the whole run.
boot_reports() {
	dmesg --notime | grep -E -- "$REPORT_RE" | grep -v 'kmemleak: Kernel memory leak detector initialized'
}

zqv_result() {
	printf "TEST: %-60s  [%s]\n" "$1" "$2" | tee -a "$ZQV_RESULTS/tests.log"
	[ -z "${3-}" ] || printf "\t%s\n" "$3" | tee -a "$ZQV_RESULTS/tests.log"
}

log_test() {
	local name=$1 reports
	reports=$(kernel_reports)
	if [ -n "$reports" ]; then
		if [ "$RET" -eq 0 ]; then
			RET=1
			retmsg="kernel report: $(head -n 1 <<<"$reports")"
		fi
		echo "--- kernel log of the failed check:"
		klog_after "$ZQV_CHECK_MARK"
	fi
	kmsg_mark
	ZQV_CHECK_MARK=$ZQV_MARK
	if [ -n "$XFAIL_REASON" ]; then
		if [ "$RET" -ne 0 ]; then
			zqv_result "$name" XFAIL "$retmsg (known: $XFAIL_REASON)"
		else
			zqv_result "$name" XPASS "passes now: drop its known-failure mark ($XFAIL_REASON)"
		fi
	elif [ "$RET" -ne 0 ]; then
		zqv_result "$name" FAIL "$retmsg"
	else
		zqv_result "$name" " OK "
	fi
	RET=0
	retmsg=
}

log_test_skip() {
	zqv_result "$1" SKIP "$2"
	RET=0
	retmsg=
}

# Runs "$@" in the background for the rest of the test; its pid in $BG_PID.
# A function run in the background is a subshell whose death leaves its
# child running, so in_ns becomes the command itself.
bg() {
	[ "$1" != in_ns ] || set -- ip netns exec "${@:2}"
	"$@" &
	BG_PID=$!
	ZQV_PIDS+=("$BG_PID")
}

in_ns() {
	local ns=$1
	shift
	ip netns exec "$ns" "$@"
}

ns_add() {
	local ns
	for ns; do
		ip netns add "$ns" || return 1
		ZQV_NS+=("$ns")
		ip -n "$ns" link set lo up
		# No IPv6 here either: a client's router solicitations, a few
		# seconds apart, would teach the gateway its MAC at random times.
		in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
			net.ipv6.conf.default.disable_ipv6=1
	done
}

# veth_add GWIF NS [PEER [MTU]]: a veth pair with GWIF in the initial
# namespace, where the module sees it, and PEER (default eth0) in NS.
veth_add() {
	local gw=$1 ns=$2 peer=${3:-eth0} mtu=${4:-1500}
	ip link add "$gw" mtu "$mtu" type veth peer name "$peer" netns "$ns" mtu "$mtu" || return 1
	ZQV_DEVS+=("$gw")
	ip link set "$gw" up && ip -n "$ns" link set "$peer" up
}

# client_add NS GWIF IP [MTU]: a client namespace behind the access
# interface GWIF, its own end named eth0.
client_add() {
	local ns=$1 gw=$2 ip=$3 mtu=${4:-1500}
	ns_add "$ns" && veth_add "$gw" "$ns" eth0 "$mtu" &&
		ip -n "$ns" addr add "$ip/24" dev eth0
}

# upstream_add [MTU]: the concentrator's namespace "conc" on the upstream
# link up0, bound with zqvctl eth set.
upstream_add() {
	local mtu=${1:-1500}
	ns_add conc && veth_add up0 conc eth0 "$mtu" &&
		ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0 &&
		"$ZQVCTL" eth set up0
}

gw_load() {
	insmod "$ZQV_KO" "$@"
}

gw_loaded() {
	[ -d /sys/module/zqv_brel ]
}

gw_unload() {
	rmmod zqv_brel
}

zq() {
	"$ZQVCTL" "$@"
}

# zqv_says OUT WANT: zqvctl's message OUT is WANT, or WANT followed by the
# module's own reason in parentheses.
zqv_says() {
	[[ $1 == "$2" || $1 == "$2 ("*")" ]]
}

# One value of zqvctl status.
status_val() {
	"$ZQVCTL" status | sed -n "s/^$1: //p"
}

# ping_ns NS DST [ARGS]: three echoes that must all come back.
ping_ns() {
	local ns=$1 dst=$2
	shift 2
	in_ns "$ns" ping -q -n -c 3 -i 0.2 -w 10 "$@" "$dst"
}

# A counter of interface IF in namespace NS (rx_packets, tx_packets, ...).
if_stat() {
	in_ns "$1" cat "/sys/class/net/$2/statistics/$3"
}

# iperf_ns CLIENT_NS SERVER_NS SERVER_IP [ARGS]: a short TCP transfer; fails
# unless the receiver got data.
iperf_ns() {
	local cns=$1 sns=$2 sip=$3 out rc pid
	shift 3
	ip netns exec "$sns" iperf3 -s -1 -B "$sip" >/dev/null 2>&1 &
	pid=$!
	ZQV_PIDS+=("$pid")
	for _ in $(seq 50); do
		in_ns "$sns" ss -ltn 2>/dev/null | grep -q ":5201 " && break
		sleep 0.1
	done
	out=$(in_ns "$cns" timeout 30 iperf3 -c "$sip" -n 1M -f k "$@" 2>&1)
	rc=$?
	echo "$out"
	wait "$pid" 2>/dev/null
	[ "$rc" -eq 0 ] && grep -q receiver <<<"$out"
}

# An IPv4 counter of /proc/net/snmp (ReasmOKs, FragCreates, ...) in
# namespace $1 ("-" for the gateway's own).
ip_mib() {
	local ns=$1 field=$2 cmd=(cat /proc/net/snmp)
	[ "$ns" = - ] || cmd=(ip netns exec "$ns" "${cmd[@]}")
	"${cmd[@]}" | awk -v f="$field" '
		$1 == "Ip:" && !h { for (i = 2; i <= NF; i++) if ($i == f) c = i; h = 1; next }
		$1 == "Ip:" && h { print $c }'
}

# cap_start NAME NS IF FILTER...: captures on IF in NS until cap_count NAME.
cap_start() {
	local name=$1 ns=$2 dev=$3 f=/tmp/cap.$1 i
	shift 3
	rm -f "$f.pcap" "$f.err"
	ip netns exec "$ns" tcpdump -i "$dev" -nn -U -w "$f.pcap" "$@" 2>"$f.err" </dev/null >&2 &
	eval "CAP_PID_$name=$!"
	ZQV_PIDS+=("$!")
	for ((i = 0; i < 50; i++)); do
		grep -q 'listening on' "$f.err" 2>/dev/null && return 0
		sleep 0.1
	done
	echo "tcpdump in $ns did not start: $(cat "$f.err")"
	return 1
}

# cap_count NAME [-e]: stops capture NAME and prints its packet count; the
# packets, one line each (tcpdump -t, and any further options given), in
# /tmp/cap.NAME.txt.
cap_count() {
	local name=$1 pid
	shift
	eval "pid=\$CAP_PID_$name"
	# tcpdump drops what it has not read yet when it stops; under TCG it
	# lags behind by a fraction of a second.
	sleep 1
	# Background jobs of a script ignore SIGINT.
	kill -TERM "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
	# Hex dumps of unknown payloads come on indented lines.
	tcpdump -r "/tmp/cap.$name.pcap" -nn -t "$@" 2>/dev/null | grep -v '^[[:space:]]' >"/tmp/cap.$name.txt"
	wc -l <"/tmp/cap.$name.txt"
}

# Waits up to $1 seconds for "${@:2}" to succeed.
wait_until() {
	local t=$1 i
	shift
	for ((i = 0; i < t * 5; i++)); do
		"$@" && return 0
		sleep 0.2
	done
	return 1
}

# The kernel's tick counter now, as /proc/timer_list shows it.
tick_now() {
	awk '$1 == "jiffies:" { print $2; exit }' /proc/timer_list
}

# Ticks per second, measured: 100, 250, 300 or 1000, whichever is nearest.
tick_hz() {
	local j0 j1 t0 t1
	t0=$(date +%s.%N) j0=$(tick_now)
	sleep 1
	t1=$(date +%s.%N) j1=$(tick_now)
	awk -v d="$((j1 - j0))" -v a="$t0" -v b="$t1" 'BEGIN {
		r = d / (b - a); best = 100
		split("100 250 300 1000", hz)
		for (i in hz) if ((r - hz[i]) ^ 2 < (r - best) ^ 2) best = hz[i]
		print best }'
}

# The kernel's word size, from the width of the addresses it prints.
kernel_long_bits() {
	awk 'NR == 1 { print length($1) * 4; exit }' /proc/kallsyms
}

# Seconds until a 32-bit tick counter wraps (HZ in $1, or measured); empty
# when it has 64 bits or has wrapped already. A 32-bit kernel starts it
# five minutes before the wrap.
tick_wrap_in() {
	local hz=${1:-$(tick_hz)} j
	[ "$(kernel_long_bits)" = 32 ] || return 0
	j=$(tick_now)
	[ "$j" -ge $((1 << 31)) ] || return 0
	echo $(((4294967296 - j) / hz))
}

# hub_nic N: the name of the Nth (1 or 2) of the NICs that the architecture
# joins by a hub (arch/x86_64.sh), wherever it is in the initial namespace;
# nothing when the guest has none.
HUB_MACS=(52:54:00:7a:00:01 52:54:00:7a:00:02)
hub_nic() {
	local mac=${HUB_MACS[$(($1 - 1))]} d
	for d in /sys/class/net/*; do
		[ "$(cat "$d/address" 2>/dev/null)" = "$mac" ] && { echo "${d##*/}"; return 0; }
	done
	return 1
}

zqv_cleanup() {
	local p ns d c
	for c in "${ZQV_UNDO[@]}"; do
		eval "$c"
	done
	ZQV_UNDO=()
	for p in "${ZQV_PIDS[@]}"; do
		kill "$p" 2>/dev/null
	done
	for p in "${ZQV_PIDS[@]}"; do
		wait "$p" 2>/dev/null
	done
	ZQV_PIDS=()
	if gw_loaded; then
		timeout 30 rmmod zqv_brel || echo "cleanup: rmmod zqv_brel failed"
	fi
	for d in "${ZQV_DEVS[@]}"; do
		[ -e "/sys/class/net/$d" ] && ip link del "$d"
	done
	for ns in "${ZQV_NS[@]}"; do
		ip netns del "$ns" 2>/dev/null
	done
	ZQV_DEVS=()
	ZQV_NS=()
}

# Everything a test may have left in the guest: for the runner after a test
# that was killed.
zqv_cleanup_all() {
	local d ns
	pkill -KILL -x iperf3 2>/dev/null
	gw_loaded && timeout 30 rmmod zqv_brel
	for d in $(ip -o link show | awk -F': ' '{ print $2 }' | sed 's/@.*//'); do
		case $d in lo | gre0 | gretap0 | erspan0) ;; *) ip link del "$d" 2>/dev/null ;; esac
	done
	for ns in $(ip netns list | awk '{ print $1 }'); do
		ip netns del "$ns"
	done
}

zqv_exit() {
	local reports
	# Only the test's own shell; a command substitution may run the trap too.
	[ "$BASHPID" = "$ZQV_MAIN_PID" ] || return 0
	zqv_cleanup
	reports=$(kernel_reports)
	if [ -n "$reports" ]; then
		zqv_result "$ZQV_TEST: no kernel report after its last check" FAIL \
			"kernel report: $(head -n 1 <<<"$reports")"
		klog_after "$ZQV_CHECK_MARK"
	fi
}

run_tests() {
	local t file
	file=$(basename "$0" .sh)
	if [ "${1-}" = --list ]; then
		printf '%s\n' $ALL_TESTS
		exit 0
	fi
	if [ "${1-}" = --timeout-factor ]; then
		echo "${TIMEOUT_FACTOR[$2]:-1}"
		exit 0
	fi
	[ -z "${ZQV_TRACE-}" ] || set -x
	ZQV_MAIN_PID=$BASHPID
	trap zqv_exit EXIT
	for t in ${*:-$ALL_TESTS}; do
		ZQV_TEST=$file:$t
		kmsg_mark
		ZQV_CHECK_MARK=$ZQV_MARK
		ZQV_LOG_MARK=$ZQV_MARK
		RET=0
		retmsg=
		XFAIL_REASON=
		echo "=== $ZQV_TEST"
		"$t"
		zqv_cleanup
	done
}

# An unprivileged user; a command, not a function, so that bg's pid is the
# user's process itself.
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Unprivileged user namespaces on, as Debian ships them; the old value back
# at the end.
userns_allow() {
	local f=/proc/sys/kernel/unprivileged_userns_clone
	[ -w "$f" ] || return 0
	[ "$(cat "$f")" = 1 ] && return 0
	ZQV_UNDO+=("echo $(cat "$f") >$f")
	echo 1 >"$f"
}

# need_py MODULE NAME: a SKIP line for test NAME when this root's python
# lacks MODULE (the other architectures' guest roots).
need_py() {
	/usr/bin/python3 -c "import $1" 2>/dev/null && return 0
	log_test_skip "$2" "/usr/bin/python3 has no $1 here"
	return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
	case ${1-} in
	--cleanup) zqv_cleanup_all ;;
	--boot-reports) boot_reports ;;
	--tick-hz) tick_hz ;;
	--kernel-long-bits) kernel_long_bits ;;
	--tick-wrap-in) tick_wrap_in "$2" ;;
	esac
fi

