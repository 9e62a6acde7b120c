#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The fuzzers' inputs replayed into the real module, on a gateway set up as
# fuzz/gateway.cpp sets up its simulated one: control messages through a
# generic netlink socket, frames sent from the far end of veth pairs so that
# the gateway's interfaces receive them, command sequences decoded as
# fuzz/commands_fuzz.cpp decodes them. Inputs: the seeds make_corpus writes
# (run here when build-fuzz has it), build-fuzz/seeds otherwise, and the
# corpora scripts/fuzz left in build-fuzz/corpus. Pass: no kernel report, no
# hang, the module unloads.
#
#   cl (senders)             init_net (gateway)
#   c0 ---------------------- phy0-ap0-v10   mtu 600    vlan mode
#   c1 ---------------------- phy0-ap0-v100  mtu 700    vxlan 192.0.2.1
#   c2 ---------------------- phy0-ap0-v200  mtu 800    softgre keyed
#   c3 ---------------------- phy0-ap0-v201  mtu 900    softgre tagged
#   c4 ---------------------- phy0-ap0-v300  mtu 1000   gre-udp
#   c5 ---------------------- lan1                      port, vlan 10
#   up: peer0 --------------- eth0 198.51.100.2 mtu 1400, tunnel mtu 900
#
# Runs on the debug kernel, or on any kernel when the run names this file
# (kernel-test ... replay).

ALL_TESTS="replay_control replay_upstream replay_access replay_commands"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/heavy.sh"

REPLAY=(/usr/bin/python3 "$(dirname "$0")/replay.py")
ACC_DEVS=(phy0-ap0-v10 phy0-ap0-v100 phy0-ap0-v200 phy0-ap0-v201 phy0-ap0-v300 lan1)
ACC_MTUS=(600 700 800 900 1000 1500)
PEERS=c0,c1,c2,c3,c4,c5
FUZZ_GW_MAC=00:aa:bb:cc:dd:ee
# Each replay starts inputs for this long; one input that keeps it busy
# past the margin is a hang.
export ZQV_REPLAY_BUDGET=60
REPLAY_TIMEOUT=$((ZQV_REPLAY_BUDGET + 40))

fuzz_gateway() {
	local i mtu
	gw_load && ns_add up cl || return 1
	veth_add eth0 up peer0 1400 &&
		ip link set eth0 address 00:11:22:33:44:55 &&
		ip -n up link set peer0 address "$FUZZ_GW_MAC" &&
		ip addr add 198.51.100.2/24 dev eth0 &&
		ip route add default via 198.51.100.1 dev eth0 &&
		ip route add 192.0.2.0/24 via 198.51.100.1 dev eth0 mtu 1200 &&
		ip neigh replace 198.51.100.1 lladdr "$FUZZ_GW_MAC" dev eth0 nud permanent || return 1
	for i in "${!ACC_DEVS[@]}"; do
		mtu=${ACC_MTUS[i]}
		veth_add "${ACC_DEVS[i]}" cl "c$i" "$mtu" &&
			ip link set "${ACC_DEVS[i]}" address "06:00:5e:10:00:$(printf %02x $((mtu & 0xff)))" ||
			return 1
	done
	ip link set lan1 address 06:00:5e:10:00:13 &&
		zq eth set eth0 &&
		zq tunnel add vlan 10 encap vlan &&
		zq tunnel add vlan 100 encap vxlan remote 192.0.2.1 &&
		zq tunnel add vlan 200 encap softgre remote 192.0.2.2 key 200 &&
		zq tunnel add vlan 201 encap softgre remote 192.0.2.2 &&
		zq tunnel add vlan 300 encap gre-udp remote 192.0.2.3 port 4754 &&
		zq port add lan1 vlan 10 &&
		zq mtu set 900 &&
		in_ns cl "${REPLAY[@]}" learn "$PEERS" >/dev/null &&
		wait_until 5 test "$(status_val num_macs)" -ge 6
}

# Every link at 9000, both ends, so that no frame is too big for a veth.
big_mtus() {
	local d i
	for d in eth0 "${ACC_DEVS[@]}"; do
		ip link set "$d" mtu 9000 || return 1
	done
	ip -n up link set peer0 mtu 9000 || return 1
	for i in "${!ACC_DEVS[@]}"; do
		ip -n cl link set "c$i" mtu 9000 || return 1
	done
}

CORPUS_ROOT=
# corpus_files KIND: the inputs of one fuzz target, seeds first.
corpus_files() {
	local kind=$1 d
	for d in "$CORPUS_ROOT/$kind" "$ZQV_TOP/build-fuzz/corpus/$kind"; do
		[ -d "$d" ] && find "$d" -maxdepth 1 -type f | sort
	done
}

# The seeds once per boot: /tmp outlives the test functions.
corpus_prepare() {
	local mk=$ZQV_TOP/build-fuzz/fuzz/make_corpus
	if [ -d /tmp/zqv-seeds/control ]; then
		CORPUS_ROOT=/tmp/zqv-seeds
	elif [ -x "$mk" ] && timeout 120 "$mk" /tmp/zqv-seeds >/tmp/zqv-seeds.log 2>&1; then
		CORPUS_ROOT=/tmp/zqv-seeds
	elif [ -d "$ZQV_TOP/build-fuzz/seeds" ]; then
		CORPUS_ROOT=$ZQV_TOP/build-fuzz/seeds
	else
		return 1
	fi
}

# Where a hang is: every task's state and wait channel, and the kernel
# stacks of those that are not idle kernel threads.
blocked_tasks() {
	local pid
	ps -eo pid,stat,wchan:32,comm
	for pid in $(ps -eo pid=,stat=,comm= | awk '$2 !~ /^I/ && $3 !~ /^(kworker|ksoftirqd|migration|cpuhp|rcu_|kthreadd|kswapd|oom_|kdevtmpfs|kpktgend)/ { print $1 }'); do
		echo "--- $pid $(cat "/proc/$pid/comm" 2>/dev/null)"
		cat "/proc/$pid/stack" 2>/dev/null
	done
}

# replay_run WHAT NS ARGS...: one replay under the hang limit; its summary
# line goes to the log.
replay_run() {
	local what=$1 ns=$2 cmd=("${REPLAY[@]}") pid rc i
	shift 2
	[ "$ns" = - ] || cmd=(ip netns exec "$ns" "${cmd[@]}")
	"${cmd[@]}" "$@" >/tmp/replay.out 2>&1 &
	pid=$!
	ZQV_PIDS+=("$pid")
	for ((i = 0; i < REPLAY_TIMEOUT * 5; i++)); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.2
	done
	if kill -0 "$pid" 2>/dev/null; then
		check_err 1 "$what: replay hung (over ${REPLAY_TIMEOUT}s) at $(cat /tmp/replay.current 2>/dev/null)"
		echo "$what: hung; the tasks while it hangs:"
		blocked_tasks
		kill -KILL "$pid"
	fi
	wait "$pid"
	rc=$?
	echo "$what: $(cat /tmp/replay.out)"
	[ "$RET" -ne 0 ] || check_err "$rc" "$what: replay failed: $(tail -n 1 /tmp/replay.out)"
}

# After a replay the gateway still answers and the module unloads.
replay_close() {
	local what=$1
	timeout 20 "$ZQVCTL" status >/dev/null
	check_err $? "$what: status no longer answered"
	timeout 60 rmmod zqv_brel
	check_err $? "$what: rmmod failed"
	log_test "replay: $what"
}

# replay_start KIND: the inputs of KIND in REPLAY_FILES and the gateway set
# up; false (the test skipped) when there is nothing to replay.
replay_start() {
	local kind=$1 n list
	heavy_selected replay || { log_test_skip "replay: $kind inputs" "$HEAVY_WHY"; return 1; }
	corpus_prepare || {
		log_test_skip "replay: $kind inputs" "no corpus: build make_corpus (scripts/fuzz) first"
		return 1
	}
	REPLAY_FILES=()
	list=$(corpus_files "$kind")
	[ -z "$list" ] || mapfile -t REPLAY_FILES <<<"$list"
	n=${#REPLAY_FILES[@]}
	[ "$n" -gt 0 ] || { log_test_skip "replay: $kind inputs" "no $kind inputs in $CORPUS_ROOT"; return 1; }
	echo "$kind: $n inputs from $CORPUS_ROOT and $ZQV_TOP/build-fuzz/corpus"
	RET=0
	fuzz_gateway
	check_err $? "fuzz gateway setup failed"
}

replay_control() {
	replay_start control || return 0
	replay_run "control" - control "${REPLAY_FILES[@]}"
	replay_close "control messages"
}

# Frames first at the fuzz gateway's MTUs, then at 9000, where the veth
# passes what it refused as too big before.
replay_upstream() {
	replay_start upstream || return 0
	replay_run "upstream" up frames peer0 "${REPLAY_FILES[@]}"
	big_mtus
	check_err $? "MTU 9000 failed"
	replay_run "upstream, MTU 9000" up frames peer0 "${REPLAY_FILES[@]}"
	replay_close "upstream frames, at the fuzz MTUs and at 9000"
}

replay_access() {
	replay_start access || return 0
	replay_run "access" cl access "$PEERS" "${REPLAY_FILES[@]}"
	big_mtus
	check_err $? "MTU 9000 failed"
	replay_run "access, MTU 9000" cl access "$PEERS" "${REPLAY_FILES[@]}"
	replay_close "access frames, at the fuzz MTUs and at 9000"
}

replay_commands() {
	replay_start commands || return 0
	replay_run "commands" - commands cl "$PEERS" "${REPLAY_FILES[@]}"
	replay_close "command sequences"
}

run_tests "$@"
