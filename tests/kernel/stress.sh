#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Traffic on every path at once while the control plane churns: tunnels
# replaced and deleted, a port added and deleted, the upstream rebound, MTUs
# changed, an access interface deleted and re-added, ageing with a short MAC
# timeout, and readers of every view. Pass: no kernel report, traffic flows
# again once the churn stops, the module unloads.
#
#   cl    c40   198.51.100.11  -- phy0-ap0-v40   vlan 40, vlan mode   conc eth0.40  198.51.100.1/26
#         c100  198.51.100.75  -- phy0-ap0-v100  vlan 100, vxlan           vx100    198.51.100.65/26
#         c20   198.51.100.139 -- phy0-ap0-v20   vlan 20, softgre key 20   gt0.20   198.51.100.129/26
#   cl2   c101  198.51.100.76  -- wlan1-v100     deleted and re-added
#         cw    198.51.100.13  -- lan40          port of vlan 40, deleted and re-added
#         cidle (no address)   -- wlan2-v40      sends one frame: ageing
#                                 up0 192.0.2.1 ------------------------ eth0 192.0.2.2
#                                 br-up 203.0.113.1: the other upstream, a bridge without ports
#
# The clients of different VLANs share a namespace, each VLAN on its own
# subnet, and the module is loaded once the topology stands: under TCG every
# namespace and veth pair costs seconds, and the first ageing pass comes 60
# seconds after the load.
#
# Runs on the debug kernel, or on any kernel when the run names this file
# (kernel-test ... stress).

ALL_TESTS="stress_churn"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/heavy.sh"

TIMEOUT_FACTOR[stress_churn]=2

REPLAY=(/usr/bin/python3 "$(dirname "$0")/replay.py")
STOP=/tmp/stress.stop
# The churn runs this many passes, and more until this long after the load,
# so that the first ageing pass (60 s after the load) comes during its last
# pass or just after. A pass takes 20 s on an idle machine, a minute on a
# busy one with the debug kernel: the passes are counted, not timed.
CHURN_PASSES=2
CHURN_FOR=55
# Longer than any churn: the senders are stopped when it ends.
FLOWS_FOR=900
IDLE_MAC=02:00:5e:99:00:01

# client NS GWIF PEER [IP/LEN]: a client behind access interface GWIF.
client() {
	veth_add "$2" "$1" "$3" && { [ -z "${4-}" ] || ip -n "$1" addr add "$4" dev "$3"; }
}

stress_topology() {
	ns_add conc cl cl2 &&
		veth_add up0 conc eth0 && ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0 || return 1
	ip -n conc link add link eth0 name eth0.40 type vlan id 40 &&
		ip -n conc addr add 198.51.100.1/26 dev eth0.40 &&
		ip -n conc link set eth0.40 up &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 mtu 1500 up &&
		ip -n conc addr add 198.51.100.65/26 dev vx100 &&
		ip -n conc link add gt0 type gretap local "$CONC_IP" remote "$GW_IP" key 20 &&
		ip -n conc link set gt0 up &&
		ip -n conc link add link gt0 name gt0.20 type vlan id 20 &&
		ip -n conc link set gt0.20 up &&
		ip -n conc addr add 198.51.100.129/26 dev gt0.20 || return 1
	ip link add br-up type bridge && ZQV_DEVS+=(br-up) &&
		ip addr add 203.0.113.1/24 dev br-up && ip link set br-up up || return 1
	client cl phy0-ap0-v40 c40 198.51.100.11/26 &&
		client cl phy0-ap0-v100 c100 198.51.100.75/26 &&
		client cl phy0-ap0-v20 c20 198.51.100.139/26 &&
		client cl2 wlan1-v100 c101 198.51.100.76/26 &&
		client cl2 lan40 cw 198.51.100.13/26 &&
		client cl2 wlan2-v40 cidle &&
		in_ns cl sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0 &&
		in_ns cl2 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
}

# The tunnels pick up the access interfaces that are already there.
stress_config() {
	zq eth set up0 &&
		zq tunnel add vlan 40 encap vlan &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		zq tunnel add vlan 20 encap softgre remote "$CONC_IP" key 20 &&
		zq port add lan40 vlan 40 &&
		zq mac timeout 1
}

# Traffic for the whole churn, one long-lived sender per flow (starting
# processes is what costs most under TCG), at rates that leave the two
# emulated CPUs time for the churn: a flood starves it for minutes. Name,
# namespace, and either a ping's arguments or "tcp" for iperf3 over VXLAN.
FLOWS=(
	"vlan_up|cl|-i 0.2 198.51.100.1"
	"vlan_down|conc|-i 0.2 198.51.100.11"
	"vxlan_big_up|cl|-i 0.3 -s 3000 198.51.100.65"
	"vxlan_big_down|conc|-i 0.3 -s 3000 198.51.100.75"
	"vxlan_fast|cl2|-i 0.02 198.51.100.65"
	"softgre_big_up|cl|-i 0.3 -s 3000 198.51.100.129"
	"softgre_big_down|conc|-i 0.3 -s 2000 198.51.100.139"
	"bcast_vlan|conc|-i 0.5 -b 198.51.100.63"
	"bcast_vxlan|conc|-i 0.5 -b 198.51.100.127"
	"bcast_softgre|conc|-i 0.5 -b 198.51.100.191"
	"tcp_vxlan|cl|tcp"
)

flows_start() {
	local f name ns args w=$FLOWS_FOR
	for f in "${FLOWS[@]}"; do
		IFS='|' read -r name ns args <<<"$f"
		if [ "$args" = tcp ]; then
			ip netns exec "$ns" iperf3 -c 198.51.100.65 -p 5202 -t "$w" -b 4M -i 1 -f k \
				>"/tmp/stress.$name" 2>&1 &
		else
			# shellcheck disable=SC2086
			ip netns exec "$ns" ping -n -q -w "$w" $args >"/tmp/stress.$name" 2>&1 &
		fi
		ZQV_PIDS+=("$!")
		FLOW_PIDS+=("$!")
	done
	# Learning from many source MACs, and readers of every view.
	ip netns exec cl "${REPLAY[@]}" macs c40 2000 "$w" >/tmp/stress.macs 2>&1 &
	ZQV_PIDS+=("$!")
	OTHER_PIDS+=("$!")
	views >/tmp/stress.views 2>&1 &
	ZQV_PIDS+=("$!")
	OTHER_PIDS+=("$!")
}

# What got through of flow NAME: echo replies, one-second iperf3 intervals
# that carried data, MAC frames sent, views read.
flow_count() {
	local f=/tmp/stress.$1
	case $1 in
	tcp_*) grep -Ec 'sec +[0-9.]*[1-9][0-9.]* [KMG]?Bytes' "$f" ;;
	macs) sed -n 's/.* sent=\([0-9]*\).*/\1/p' "$f" ;;
	views) grep -c '^read$' "$f" ;;
	*) sed -n 's/.* \([0-9]*\) received.*/\1/p' "$f" ;;
	esac
}

views() {
	while [ ! -e "$STOP" ]; do
		zq status >/dev/null && zq tunnel show >/dev/null && zq mac show >/dev/null &&
			cat /proc/net/zqv_brel >/dev/null && echo read
		sleep 0.2
	done
}

# wlan1-v100 gone and back: unregistration drops its hook and MACs, the
# registration hooks it again.
readd_access() {
	ip link del wlan1-v100
	ip link add wlan1-v100 type veth peer name c101 netns cl2 &&
		ip link set wlan1-v100 up &&
		ip -n cl2 addr add 198.51.100.76/26 dev c101 &&
		ip -n cl2 link set c101 up
}

# One step per line; each pass runs them all. Failures are part of the
# churn (a frame in flight, an interface just gone), so only the kernel log
# and the traffic afterwards judge.
CHURN=(
	"zq tunnel add vlan 100 encap vxlan remote $CONC_IP"
	"zq tunnel del vlan 20"
	"zq port del lan40"
	"zq eth set br-up"
	"ip link set up0 mtu 1400"
	"ip link set phy0-ap0-v100 mtu 1300"
	"zq tunnel add vlan 20 encap softgre remote $CONC_IP key 20"
	"zq eth set up0"
	"readd_access"
	"ip link set up0 mtu 1500"
	"zq port add lan40 vlan 40"
	"ip link set phy0-ap0-v100 mtu 1500"
	"zq tunnel add vlan 100 encap vxlan remote $CONC_IP port 4789"
)

churn() {
	local step passes=0 t
	while [ "$passes" -lt "$CHURN_PASSES" ] || [ "$SECONDS" -lt "$CHURN_UNTIL" ]; do
		for step in "${CHURN[@]}"; do
			t=$SECONDS
			$step >/dev/null 2>&1
			[ $((SECONDS - t)) -lt 5 ] || echo "churn: $step took $((SECONDS - t))s"
		done
		passes=$((passes + 1))
		echo "churn pass $passes done at ${SECONDS}s"
	done
	echo "$passes" >/tmp/stress.churn
}

# After the churn: who pings whom, with which options, in two waves run in
# parallel: the clients first, so that the gateway knows them again.
AFTER_CASES=(
	"1|cl|198.51.100.1|"
	"1|cl2|198.51.100.1|"
	"1|cl|198.51.100.65|-s 3000"
	"1|cl2|198.51.100.65|"
	"1|cl|198.51.100.129|-s 3000"
	"2|conc|198.51.100.11|"
	"2|conc|198.51.100.75|-s 3000"
	"2|conc|198.51.100.76|"
	"2|conc|198.51.100.139|-s 2000"
)

# after_wave N: the pings of wave N at once; each failure as a line in
# /tmp/stress.after.
after_wave() {
	local c wave from to args pids=()
	for c in "${AFTER_CASES[@]}"; do
		IFS='|' read -r wave from to args <<<"$c"
		[ "$wave" = "$1" ] || continue
		# shellcheck disable=SC2086
		{ ping_ns "$from" "$to" $args >/dev/null || echo "ping $args $from -> $to failed" >>/tmp/stress.after; } &
		pids+=("$!")
	done
	wait "${pids[@]}"
}

stress_churn() {
	local name n passes out
	heavy_selected stress || { log_test_skip "stress: traffic under control-plane churn" "$HEAVY_WHY"; return 0; }
	RET=0
	SECONDS=0
	rm -f "$STOP" /tmp/stress.*
	stress_topology
	check_err $? "topology failed"
	echo "topology at ${SECONDS}s"
	gw_load
	check_err $? "insmod failed"
	CHURN_UNTIL=$((SECONDS + CHURN_FOR))
	stress_config
	check_err $? "configuration failed"

	# The idle client speaks once; the ageing pass must drop it.
	printf "\xff\xff\xff\xff\xff\xff\x02\x00\x5e\x99\x00\x01\x88\xb5%046d" 0 >/tmp/stress.idle
	in_ns cl2 "${REPLAY[@]}" frames cidle /tmp/stress.idle >/dev/null
	wait_until 5 eval 'zq mac show | grep -q "^$IDLE_MAC dev wlan2-v40 "'
	check_err $? "idle client not learned: $(zq mac show)"
	in_ns conc iperf3 -s -p 5202 -B 198.51.100.65 >/dev/null 2>&1 &
	ZQV_PIDS+=("$!")
	echo "setup done at ${SECONDS}s"
	FLOW_PIDS=() OTHER_PIDS=()
	flows_start
	churn
	# Stopped, ping and iperf3 print what got through; the MAC sender and
	# the readers stop on their own signal.
	touch "$STOP"
	kill -INT "${FLOW_PIDS[@]}" 2>/dev/null
	kill -TERM "${OTHER_PIDS[@]}" 2>/dev/null
	wait "${FLOW_PIDS[@]}" "${OTHER_PIDS[@]}" 2>/dev/null
	passes=$(cat /tmp/stress.churn)
	echo "churn: $passes passes, until ${SECONDS}s"
	for name in $(printf '%s\n' "${FLOWS[@]}" | cut -d'|' -f1) macs views; do
		n=$(flow_count "$name")
		echo "flow $name: ${n:-nothing} got through"
		[ "${n:-0}" -gt 0 ]
		check_err $? "flow $name: nothing got through during the churn: $(tail -n 3 "/tmp/stress.$name")"
	done
	log_test "stress: traffic on all paths under control-plane churn"

	# Each pass of the churn ends in the configuration it started from.
	out=$(zq tunnel show | sort | tr '\n' ';')
	[ "$out" = "vlan 100 encap vxlan remote $CONC_IP key 100 port 4789;vlan 20 encap softgre remote $CONC_IP key 20;vlan 40 encap vlan;" ] &&
		[ "$(status_val num_hooks)" = 6 ] && [ "$(status_val eth)" = up0 ]
	check_err $? "configuration after the churn: $out $(zq status | tr '\n' ' ')"
	: >/tmp/stress.after
	after_wave 1 && after_wave 2
	[ ! -s /tmp/stress.after ]
	check_err $? "after the churn: $(tr '\n' ';' </tmp/stress.after 2>/dev/null)"
	out=$(in_ns conc ping -n -b -c 3 -i 0.3 -w 5 198.51.100.127 2>&1)
	grep -q "from 198.51.100.75" <<<"$out" && grep -q "from 198.51.100.76" <<<"$out"
	check_err $? "after the churn: VXLAN broadcast not answered by both clients: $out"
	wait_until 20 eval '! zq mac show | grep -q "^$IDLE_MAC "'
	check_err $? "idle client $IDLE_MAC not aged out $((SECONDS - CHURN_UNTIL + CHURN_FOR))s after the load, with timeout 1"
	log_test "stress: every path works again after the churn"

	timeout 60 rmmod zqv_brel
	check_err $? "rmmod failed after the churn"
	log_test "stress: the module unloads after the churn"
}

run_tests "$@"
