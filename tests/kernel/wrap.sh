#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The 32-bit tick counter's wrap, five minutes after a 32-bit kernel boots:
# a MAC learned before it ages out after it, on time, and a change of the
# tunnel's route made before it is taken at once and holds across it. The runner
# (run-in-guest.sh) starts this file WRAP_LEAD seconds before the wrap.
#
#   cl1 eth0 --- phy0-ap0-v100  [gateway]  up0 192.0.2.1 --- conc eth0 192.0.2.2
#   cl2 eth0 --- wlan1-v100                    192.0.2.9 (added before the wrap)
#
# Times below are seconds from the wrap, W. The MAC table's collector runs
# every 60 s from the load: at about W+3 and W+63.

ALL_TESTS="wrap_mac_and_route"

source "$(dirname "$0")/lib.sh"

NEW_SRC=192.0.2.9
WRAP_LOAD=57

# Seconds until the wrap (negative: since).
wrap_left() {
	awk -v j="$(tick_now)" -v hz="$WRAP_HZ" 'BEGIN {
		if (j < 2 ^ 31) j += 2 ^ 32
		printf "%.2f", (2 ^ 32 - j) / hz }'
}

# Sleeps until the wrap is $1 seconds away (negative: past).
until_wrap() {
	local left
	left=$(awk -v l="$(wrap_left)" -v at="$1" 'BEGIN { printf "%.2f", l - at }')
	awk -v l="$left" 'BEGIN { exit !(l > 0) }' && sleep "$left"
	return 0
}

# frames_to_cl1 N: N unicast frames from the concentrator to cl1's MAC (over
# the tunnel); how many reached cl1. cl1 does not answer them, so that its
# entry is not refreshed.
frames_to_cl1() {
	cap_start u cl1 eth0 ether src 02:00:00:00:aa:77 >/dev/null || return 1
	in_ns conc python3 "$(dirname "$0")/send_tunnel.py" --src "$CONC_IP" --dst "$GW_IP" \
		--vni 100 --count "$1" --inner-src 02:00:00:00:aa:77 --inner-dst "$CL1_MAC"
	cap_count u
}

mac_age() {
	zq mac show | awk -v m="$1" '$1 == m { print $5 }'
}

wrap_mac_and_route() {
	local left learned age vage since n t0 t1 late
	RET=0
	left=$(tick_wrap_in)
	if [ -z "$left" ]; then
		log_test_skip "wrap: tick counter wrap" "no 32-bit tick counter before its wrap here"
		return
	fi
	WRAP_HZ=$(tick_hz)
	if [ "$left" -lt $((WRAP_LOAD + 2)) ]; then
		log_test_skip "wrap: tick counter wrap" "started ${left}s before the wrap, too late"
		return
	fi
	echo "HZ $WRAP_HZ, wrap in ${left}s"
	until_wrap "$WRAP_LOAD"

	# W-57: load; the collector's runs fall at W+3 and W+63. Access
	# interfaces get their hooks only with their VLAN's tunnel there.
	gw_load && upstream_add && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" &&
		client_add cl2 wlan1-v100 "$CL2_IP" &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up
	check_err $? "setup failed"
	CL1_MAC=$(in_ns cl1 cat /sys/class/net/eth0/address)
	CL2_MAC=$(in_ns cl2 cat /sys/class/net/eth0/address)
	# W-50 or so, as long as the setup took: cl1 speaks once. Its entry
	# expires at W+35 and falls at the collector's run at W+63.
	in_ns cl1 python3 "$(dirname "$0")/frames.py" send eth0 "$CL1_MAC" 60
	learned=$(wrap_left)
	zq mac timeout "$(awk -v l="$learned" 'BEGIN { printf "%d", l + 35 }')"
	check_err $? "mac timeout failed"
	zq mac show | grep -q "^$CL1_MAC "
	check_err $? "cl1 not learned: $(zq mac show)"

	# W-15: cl2 speaks twice a second; its first packet finds the route
	# cached for cl1's frame older than 30 s and caches it anew. W-10: a
	# route with another source, which the next packet takes.
	until_wrap 15
	cap_start o conc eth0 udp dst port 4789 and dst host "$CONC_IP"
	check_err $? "capture failed"
	bg in_ns cl2 python3 "$(dirname "$0")/frames.py" beat eth0 "$CL2_MAC" 0.5
	until_wrap 10
	ip addr add "$NEW_SRC/32" dev up0 && ip route add "$CONC_IP/32" dev up0 src "$NEW_SRC"
	check_err $? "route change failed"

	# W+8: after the collector's first run past the wrap.
	until_wrap -8
	[ -z "$(tick_wrap_in "$WRAP_HZ")" ]
	check_err $? "no wrap yet at W+8: tick counter $(tick_now)"
	age=$(mac_age "$CL1_MAC")
	vage=$(awk -v m="$CL1_MAC" '$1 == m { print $4 }' /proc/net/zqv_brel)
	since=$(awk -v a="$learned" -v b="$(wrap_left)" 'BEGIN { printf "%.1f", a - b }')
	awk -v a="$age" -v v="$vage" -v s="$since" 'BEGIN {
		exit !(a != "" && (a - s) ^ 2 <= 4 && (v - s) ^ 2 <= 4) }'
	check_err $? "cl1 learned ${since}s ago: age '$age', in the status view '$vage' ($(zq mac show | tr '\n' ' '))"
	n=$(frames_to_cl1 3)
	[ "$n" = 3 ]
	check_err $? "$n of 3 frames reached cl1 before its expiry"
	log_test "wrap: MAC learned before the wrap kept past it, at its age"

	# W+25: the route's lookup, 30 s after the one before the wrap.
	until_wrap -25
	kill "$BG_PID"
	cap_count o >/dev/null
	python3 "$(dirname "$0")/frames.py" sources /tmp/cap.o.pcap >/tmp/wrap.sources
	t0=$(awk 'NR == 1 { print $1 }' /tmp/wrap.sources)
	t1=$(awk -v s="$NEW_SRC" '$2 == s { print $1; exit }' /tmp/wrap.sources)
	late=$(awk -v s="$NEW_SRC" -v t="$t1" '$2 != s && $1 > t' /tmp/wrap.sources | wc -l)
	# The cached route is checked on every use: the change made some five
	# seconds after the first packet is taken by the next one, and holds
	# across the wrap.
	[ -n "$t0" ] && [ -n "$t1" ] && [ "$late" = 0 ] &&
		awk -v a="$t0" -v b="$t1" 'BEGIN { exit !(b - a >= 2 && b - a <= 8) }'
	check_err $? "first packet at $t0, first from $NEW_SRC at '$t1', $late from the old source after it"
	log_test "wrap: a route changed before the wrap is taken at once, and across it"

	# W+68: after the collector's run past cl1's expiry; cl2 spoke until
	# W+25 and stays.
	until_wrap -68
	zq mac show | grep -q "^$CL1_MAC "
	check_fail $? "cl1 still learned at W+68, expired at W+35: $(zq mac show | tr '\n' ' ')"
	zq mac show | grep -q "^$CL2_MAC "
	check_err $? "cl2 gone at W+68, expires at W+115: $(zq mac show | tr '\n' ' ')"
	n=$(frames_to_cl1 3)
	[ "$n" = 0 ]
	check_err $? "$n frames reached cl1 after its expiry"
	log_test "wrap: MAC learned before the wrap aged out after it"
}

run_tests "$@"
