#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Interface events while traffic flows: an access interface deleted and
# made again, the upstream rebound and deleted, MTU changes. The module must
# follow each of them without a kernel report and without holding on to a
# device.
#
#   cl1                     init_net (gateway)              conc
#   | eth0 198.51.100.11 ---| phy0-ap0-v100      |         |                     |
#   cl2                     |  zqv_brel vlan 100 |  VXLAN  | vx100 198.51.100.1  |
#   | eth0 198.51.100.12 ---| wlan1-v100 ========|=========|==                   |
#                           | up0 192.0.2.1 -----|---------| eth0 192.0.2.2      |

ALL_TESTS="events_access_recreate events_upstream_rebind events_upstream_by_name events_mtu_changes"

source "$(dirname "$0")/lib.sh"

events_setup() {
	gw_load && upstream_add &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up && ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && client_add cl2 wlan1-v100 "$CL2_IP" &&
		ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns cl2 "$SRV_IP" >/dev/null
}

# Traffic for the rest of the test: cl2 pings the host, the host floods
# broadcasts to both clients.
background_traffic() {
	bg in_ns cl2 ping -q -n -i 0.05 -w 60 "$SRV_IP"
	bg in_ns conc ping -q -n -b -i 0.05 -w 60 198.51.100.255
}

events_access_recreate() {
	local i cl1_mac log
	RET=0
	events_setup
	check_err $? "setup failed"
	background_traffic
	for i in 1 2 3; do
		cl1_mac=$(in_ns cl1 cat /sys/class/net/eth0/address)
		bg in_ns cl1 ping -q -n -i 0.05 -w 60 "$SRV_IP"
		sleep 0.5
		klog_mark
		ip link del phy0-ap0-v100
		check_err $? "deleting phy0-ap0-v100 failed (round $i)"
		log=$(klog)
		grep -qx 'zqv_brel: ingress hook removed from phy0-ap0-v100' <<<"$log"
		check_err $? "no hook removal line (round $i)"
		! zq mac show | grep -q "^$cl1_mac "
		check_err $? "cl1's MAC outlived its interface (round $i)"

		klog_mark
		veth_add phy0-ap0-v100 cl1 && ip -n cl1 addr add "$CL1_IP/24" dev eth0
		check_err $? "re-creating phy0-ap0-v100 failed (round $i)"
		log=$(klog)
		grep -qx 'zqv_brel: wlan interface phy0-ap0-v100 registered (vlan 100)' <<<"$log" &&
			grep -qx 'zqv_brel: ingress hook registered on phy0-ap0-v100 (vlan 100, mtu 1500)' <<<"$log"
		check_err $? "re-created interface not hooked (round $i): $(tr '\n' '|' <<<"$log")"
		ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns conc "$CL1_IP" >/dev/null
		check_err $? "no traffic after re-creation (round $i)"
	done
	[ "$(status_val num_hooks)" = 2 ]
	check_err $? "hooks after the rounds: $(status_val num_hooks)"
	log_test "events: access interface deleted and re-created under traffic"
}

events_upstream_rebind() {
	local i log pid
	RET=0
	events_setup
	check_err $? "setup failed"
	background_traffic
	for i in 1 2 3; do
		klog_mark
		zq eth set up0
		check_err $? "eth set failed (round $i)"
		log=$(klog | grep '^zqv_brel: ')
		[ "$log" = "zqv_brel: eth ingress hook unregistered
zqv_brel: eth ingress hook registered on up0 (mtu 1500)
zqv_brel: diag-anchor sourced from up0 ($(cat /sys/class/net/up0/address))
zqv_brel: ethernet interface set to up0" ]
		check_err $? "rebind log (round $i): $(tr '\n' '|' <<<"$log")"
		ping_ns cl1 "$SRV_IP" >/dev/null
		check_err $? "no traffic after rebind (round $i)"
	done

	# The upstream goes away under traffic and comes back.
	klog_mark
	ip link del up0 &
	pid=$!
	wait_until 5 bash -c "! kill -0 $pid 2>/dev/null"
	check_err $? "deleting up0 waits for a reference"
	klog | grep -qx 'zqv_brel: upstream up0 unregistering, tearing down'
	check_err $? "no upstream teardown line"
	[ "$(status_val eth)" = "(none)" ] && [ "$(status_val link_mtu)" = 0 ]
	check_err $? "status after the upstream left: $(zq status | tr '\n' ' ')"
	in_ns cl1 ping -q -n -c 2 -w 2 "$SRV_IP" >/dev/null
	check_fail $? "traffic without an upstream"

	veth_add up0 conc && ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0 && zq eth set up0
	check_err $? "re-creating the upstream failed"
	ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns conc "$CL2_IP" >/dev/null
	check_err $? "no traffic over the new upstream"
	log_test "events: upstream rebound, deleted and bound again under traffic"
}

# The upstream veth deleted under a flow and made again: the module binds
# it by its name, without "eth set"; the same name in an unprivileged
# user's namespace meanwhile is not taken.
events_upstream_by_name() {
	local pid
	RET=0
	userns_allow
	events_setup
	check_err $? "setup failed"
	background_traffic

	klog_mark
	ip link del up0
	check_err $? "deleting up0 failed"
	[ "$(status_val eth)" = "(none)" ] && [ "$(status_val eth_wanted)" = up0 ]
	check_err $? "status while up0 is gone: $(zq status | tr '\n' ' ')"
	klog | grep -qx 'zqv_brel: upstream up0 will be bound again when it comes back'
	check_err $? "no line naming the upstream awaited"

	rm -f /tmp/rebind.made
	# A veth: its driver is loaded, and a user cannot have one loaded.
	bg "${NOBODY[@]}" unshare -Urn bash -c '
		ip link add up0 type veth peer name peer0 && ip link set up0 up && touch /tmp/rebind.made
		exec sleep 100'
	pid=$BG_PID
	wait_until 20 test -e /tmp/rebind.made
	check_err $? "the unprivileged user could not make its up0"
	[ "$(status_val eth)" = "(none)" ] && [ "$(status_val eth_wanted)" = up0 ]
	check_err $? "the user's up0 was bound: $(zq status | tr '\n' ' ')"

	veth_add up0 conc && ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0
	check_err $? "re-creating the upstream failed"
	klog_wait 5 '^zqv_brel: upstream up0 is back, bound$'
	check_err $? "no line of the upstream bound again: $(klog | tr '\n' '|')"
	[ "$(status_val eth)" = up0 ] && [ -z "$(status_val eth_wanted)" ]
	check_err $? "status after up0 came back: $(zq status | tr '\n' ' ')"
	# The background flow resumes by itself, and new ones go through.
	wait_until 5 eval '[ "$(in_ns conc cat /sys/class/net/eth0/statistics/rx_packets)" -gt 20 ]'
	check_err $? "the flow did not resume: $(in_ns conc cat /sys/class/net/eth0/statistics/rx_packets) packets"
	ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns conc "$CL2_IP" >/dev/null
	check_err $? "no traffic over the upstream bound again"
	kill "$pid"
	wait "$pid" 2>/dev/null
	log_test "events: upstream deleted and made again is bound by its name"
}

events_mtu_changes() {
	local log before after
	RET=0
	events_setup
	check_err $? "setup failed"
	background_traffic

	klog_mark
	ip link set up0 mtu 1400 && ip -n conc link set eth0 mtu 1400
	klog_wait 5 '^zqv_brel: eth up0 mtu changed 1500 -> 1400$'
	check_err $? "no upstream MTU line: $(klog | tr '\n' '|')"
	[ "$(status_val link_mtu)" = 1400 ] && [ "$(status_val effective_mtu)" = 1400 ]
	check_err $? "status after upstream MTU 1400: $(zq status | tr '\n' ' ')"
	ping_ns cl1 "$SRV_IP" -s 3000 >/dev/null && ping_ns cl1 "$SRV_IP" -s 1350 -M do >/dev/null
	check_err $? "big pings over the 1400 underlay failed"

	ip link set up0 mtu 1600 && ip -n conc link set eth0 mtu 1600
	[ "$(status_val link_mtu)" = 1600 ] && [ "$(status_val effective_mtu)" = 1500 ]
	check_err $? "status after upstream MTU 1600: $(zq status | tr '\n' ' ')"

	klog_mark
	# Both ends: a veth drops what exceeds the receiving end's MTU.
	ip link set phy0-ap0-v100 mtu 1200 && ip -n cl1 link set eth0 mtu 1200
	klog_wait 5 '^zqv_brel: phy0-ap0-v100 mtu changed 1500 -> 1200$'
	check_err $? "no access MTU line"
	before=$(ip_mib cl1 ReasmOKs)
	ping_ns conc "$CL1_IP" -s 1300 >/dev/null
	check_err $? "ping through the 1200 access interface failed"
	after=$(ip_mib cl1 ReasmOKs)
	[ "$after" -ge $((before + 3)) ]
	check_err $? "client reassembled $((after - before)) datagrams, not 3"
	log_test "events: upstream and access MTU changes under traffic"
}

run_tests "$@"
