#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# VLAN mode against an 802.1Q peer: client frames leave the upstream
# interface tagged with their VLAN, tagged return traffic reaches the client
# untagged, broadcasts reach every access interface and wired port of the
# VLAN.
#
#   cl1                     init_net (gateway)          conc
#   | eth0 198.51.100.11 ---| phy0-ap0-v40     |        |                        |
#   |  eth0.5 198.51.101.11 |                  |        |                        |
#   cl2                     |  zqv_brel vlan 40|        |  eth0.40 198.51.100.1  |
#   | eth0 198.51.100.12 ---| wlan1-v40        | tagged |   eth0.40.5            |
#   wired                   |  encap vlan      |  40    |     198.51.101.1       |
#   | eth0 198.51.100.13 ---| lan40 (port)     |        |                        |
#                           | up0 -------------|--------| eth0                   |
#
# VLAN 0 runs the same traffic untagged: phy0-ap0 and the host on conc's eth0.

ALL_TESTS="vlan_traffic vlan_flood vlan_client_tag"

source "$(dirname "$0")/lib.sh"

# vlan_setup VLAN: the tunnel, cl1 and the host on the concentrator.
vlan_setup() {
	local vlan=$1 acc=phy0-ap0 srvdev=eth0
	[ "$vlan" = 0 ] || { acc=phy0-ap0-v$vlan srvdev=eth0.$vlan; }
	gw_load && upstream_add || return 1
	if [ "$vlan" != 0 ]; then
		ip -n conc link add link eth0 name "$srvdev" type vlan id "$vlan" &&
			ip -n conc link set "$srvdev" up || return 1
	fi
	ip -n conc addr add "$SRV_IP/24" dev "$srvdev" &&
		zq tunnel add vlan "$vlan" encap vlan &&
		client_add cl1 "$acc" "$CL1_IP"
}

vlan_traffic() {
	local vlan pkts
	for vlan in 40 0; do
		RET=0
		vlan_setup "$vlan"
		check_err $? "setup failed"
		ping_ns cl1 "$SRV_IP" && ping_ns conc "$CL1_IP" && ping_ns cl1 "$SRV_IP" -s 3000
		check_err $? "ping failed"
		pkts=$(status_val vlan_pkts)
		[ "$pkts" -ge 9 ]
		check_err $? "vlan_pkts $pkts after the pings"
		log_test "vlan: VLAN $vlan: ping both ways"
		iperf_ns cl1 conc "$SRV_IP" && iperf_ns cl1 conc "$SRV_IP" -R
		check_err $? "iperf3 failed"
		log_test "vlan: VLAN $vlan: TCP both ways"
		zqv_cleanup
	done
}

vlan_flood() {
	local out ns
	RET=0
	vlan_setup 40 && client_add cl2 wlan1-v40 "$CL2_IP" && client_add wired lan40 "$CL3_IP" &&
		zq port add lan40 vlan 40
	check_err $? "setup failed"
	grep -qx '  lan40 (vlan 40) \[port\]' /proc/net/zqv_brel
	check_err $? "status view lacks the port line"
	for ns in cl1 cl2 wired; do
		in_ns "$ns" sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	done
	out=$(in_ns conc ping -n -b -c 3 -i 0.3 -w 5 198.51.100.255 2>&1)
	grep -q "from $CL1_IP" <<<"$out" && grep -q "from $CL2_IP" <<<"$out" &&
		grep -q "from $CL3_IP" <<<"$out"
	check_err $? "broadcast not answered by all three: $out"
	ping_ns conc "$CL3_IP"
	check_err $? "unicast to the wired port failed"
	log_test "vlan: broadcast reaches two access interfaces and a port"
}

# A client that tags its own frames: they leave with two tags, 40 outside.
# An access interface takes what a switch's access port takes: a client's
# own tag is dropped and counted on it, never carried towards the trunk.
vlan_client_tag() {
	local before after
	RET=0
	vlan_setup 40 &&
		ip -n cl1 link add link eth0 name eth0.5 type vlan id 5 &&
		ip -n cl1 link set eth0.5 up && ip -n cl1 addr add 198.51.101.11/24 dev eth0.5 &&
		ip -n conc link add link eth0.40 name eth0.40.5 type vlan id 5 &&
		ip -n conc link set eth0.40.5 up && ip -n conc addr add 198.51.101.1/24 dev eth0.40.5
	check_err $? "setup failed"
	before=$(cat /sys/class/net/phy0-ap0-v40/statistics/rx_dropped)
	in_ns cl1 ping -q -n -c 3 -i 0.2 -w 2 198.51.101.1 >/dev/null
	check_fail $? "a ping over the client's tag got through"
	after=$(cat /sys/class/net/phy0-ap0-v40/statistics/rx_dropped)
	[ $((after - before)) -ge 1 ]
	check_err $? "rx_dropped of the access interface grew by $((after - before))"
	ping_ns cl1 "$SRV_IP"
	check_err $? "untagged traffic of the same client failed"
	log_test "vlan: client's own tag dropped and counted"
}

run_tests "$@"
