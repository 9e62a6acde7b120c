#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# zqvctl syncconf on the running module: a saved configuration applies as
# nothing, and each change of a file becomes its few commands while a flow
# on an unchanged VLAN (100) goes on without losing a frame.
#
#   cl1                      init_net (gateway)                 conc
#   +----------------+       +-----------------------+          +----------------------+
#   | eth0           |-------| phy0-ap0-v100         |  VXLAN   | vx100 198.51.100.1   |
#   | 198.51.100.11  |       |  zqv_brel vlan 100 ===|==========|== (id 100)           |
#   +----------------+       |                       |          |                      |
#   cl2                      |                       |          |                      |
#   | eth0 198.51.100.12 ----| wlan1-v100            |          |                      |
#   +----------------+       |  up0 192.0.2.1 -------|----------| eth0 192.0.2.2       |
#                            |  lan2 lan3 lan4       |          +----------------------+
#                            |  phy0-ap1-v7 (veths)  |
#                            +-----------------------+

ALL_TESTS="syncconf_apply"

source "$(dirname "$0")/lib.sh"

SC_BASE="eth set up0
mac timeout 120
mtu set 1400
port add lan2 vlan 30
port add lan3 vlan 40
tunnel add vlan 7 encap softgre remote 192.0.2.9 key 70
tunnel add vlan 30 encap gre-udp remote 203.0.113.4 port 5000
tunnel add vlan 100 encap vxlan remote $CONC_IP key 100 port 4789"

# Interfaces for the ports, their peers in namespace "ports": veths, as the
# debug kernel has no dummy devices.
spare_add() {
	local d i=0
	ns_add ports || return 1
	for d; do
		veth_add "$d" ports "p$((i++))" || return 1
	done
}

mac_of_if() { in_ns "$1" cat "/sys/class/net/$2/address"; }

# No ARP on either side from now on, so that the counts are the tests' own:
# the host goes on probing a client it has talked to, silent or not.
pin_neighbours() {
	local srv cl
	srv=$(mac_of_if conc vx100) || return 1
	for cl in cl1:"$CL1_IP" cl2:"$CL2_IP"; do
		ip -n conc neigh replace "${cl#*:}" lladdr "$(mac_of_if "${cl%%:*}" eth0)" dev vx100 nud permanent &&
			ip -n "${cl%%:*}" neigh replace "$SRV_IP" lladdr "$srv" dev eth0 nud permanent || return 1
	done
}

sc_setup() {
	gw_load && upstream_add &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up && ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		spare_add lan2 lan3 lan4 phy0-ap1-v7 &&
		zq -batch - <<<"$SC_BASE" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && client_add cl2 wlan1-v100 "$CL2_IP" &&
		ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns cl2 "$SRV_IP" >/dev/null && pin_neighbours
}

sorted() { sort <<<"$1"; }

# The MAC entry of client $1 without its age.
mac_entry() {
	zq mac show | grep "^$(mac_of_if "$1" eth0) " | sed 's/ age [0-9]*//'
}

# config show, fed back: no command, the MAC table and counters as they were.
check_noop() {
	local status0 macs0 conf0 out
	conf0=$(zq config show) macs0=$(zq mac show | sed 's/ age [0-9]*//') status0=$(zq status)
	[ -n "$macs0" ]
	check_err $? "no MAC learned"
	klog_mark
	out=$(zq config show | zq syncconf --dry-run - 2>&1)
	check_err $? "dry run failed: $out"
	[ -z "$out" ]
	check_err $? "dry run of the running configuration: $out"
	out=$(zq config show | zq syncconf - 2>&1)
	check_err $? "syncconf failed: $out"
	[ -z "$out" ] && [ "$(zq config show)" = "$conf0" ]
	check_err $? "syncconf said '$out', config now: $(zq config show)"
	[ "$(zq mac show | sed 's/ age [0-9]*//')" = "$macs0" ] && [ "$(zq status)" = "$status0" ]
	check_err $? "MAC table or counters changed: $(diff <(echo "$status0") <(zq status) | grep '^[<>]' | tr '\n' ' ')"
	! klog | grep -q '^zqv_brel: '
	check_err $? "the module did something: $(klog | grep '^zqv_brel: ' | head -n 3 | tr '\n' '|')"
}

# name|sed script making the file from SC_BASE|commands it takes, ';' between.
# Kinds of change grouped, as each kind has its own case in the user-space
# tests: here it is the module taking them that counts.
SC_CASES=(
	"a tunnel added, one removed|/^tunnel add vlan 7 /d;\$a tunnel add vlan 20 encap vlan|tunnel del vlan 7;tunnel add vlan 20 encap vlan"
	"remote and key changed|s/192.0.2.9 key 70/192.0.2.10 key 71/|tunnel add vlan 7 encap softgre remote 192.0.2.10 key 71"
	"encap and port changed|s/30 encap gre-udp/30 encap softgre/;s/ port 5000//|tunnel add vlan 30 encap softgre remote 203.0.113.4"
	"a port added, one removed, one moved|/^port add lan3 /d;s/lan2 vlan 30/lan2 vlan 40/;\$a port add lan4 vlan 30|port del lan2;port del lan3;port add lan2 vlan 40;port add lan4 vlan 30"
	"timeout and MTU changed|s/^mac timeout 120/mac timeout 60/;s/^mtu set 1400/mtu set 0/|mac timeout 60;mtu set 0"
	"an access interface becomes a port|\$a port add phy0-ap1-v7 vlan 7|port del phy0-ap1-v7;port add phy0-ap1-v7 vlan 7"
)

# Each case from the base and back to it, with cl1 pinging the host all
# along: every frame cl1 sends comes out of vx100, and every frame vx100
# sends reaches cl1. cl2 stays silent: its MAC entry, learned before, is
# never learned again meanwhile.
check_table() {
	local c name script want file out entry fwd0 rev0 fwd rev sent
	entry=$(mac_entry cl2)
	[ -n "$entry" ]
	check_err $? "cl2's MAC not learned"
	fwd0=$(($(if_stat cl1 eth0 tx_packets) - $(if_stat conc vx100 rx_packets)))
	rev0=$(($(if_stat conc vx100 tx_packets) - $(if_stat cl1 eth0 rx_packets)))
	sent=$(if_stat cl1 eth0 tx_packets)
	bg in_ns cl1 ping -q -n -i 0.02 "$SRV_IP"

	for c in "${SC_CASES[@]}"; do
		IFS='|' read -r name script want <<<"$c"
		file=$(sed "$script" <<<"$SC_BASE")
		out=$(zq syncconf --dry-run - <<<"$file" 2>&1)
		[ "$out" = "$(tr ';' '\n' <<<"$want")" ]
		check_err $? "$name: dry run gave: $(tr '\n' ';' <<<"$out")"
		out=$(zq syncconf - <<<"$file" 2>&1)
		check_err $? "$name: syncconf failed: $out"
		[ "$(sorted "$(zq config show)")" = "$(sorted "$file")" ]
		check_err $? "$name: config show after it: $(zq config show | tr '\n' ';')"
		# The next dry run shows whether this got back.
		out=$(zq syncconf - <<<"$SC_BASE" 2>&1)
		check_err $? "$name: back to the base failed: $out"
	done
	[ "$(sorted "$(zq config show)")" = "$(sorted "$SC_BASE")" ]
	check_err $? "config show at the end: $(zq config show | tr '\n' ';')"
	[ "$(mac_entry cl2)" = "$entry" ]
	check_err $? "cl2's MAC entry '$entry' is now '$(mac_entry cl2)'"

	kill "$BG_PID" && wait "$BG_PID" 2>/dev/null
	# What is still on its way.
	sleep 0.5
	sent=$(($(if_stat cl1 eth0 tx_packets) - sent))
	fwd=$(($(if_stat cl1 eth0 tx_packets) - $(if_stat conc vx100 rx_packets)))
	rev=$(($(if_stat conc vx100 tx_packets) - $(if_stat cl1 eth0 rx_packets)))
	[ "$sent" -ge 50 ]
	check_err $? "the flow sent only $sent frames"
	[ "$fwd" = "$fwd0" ] && [ "$rev" = "$rev0" ]
	check_err $? "frames lost on VLAN 100: $((fwd - fwd0)) towards the host, $((rev - rev0)) back, of $sent sent"
}

syncconf_apply() {
	RET=0
	sc_setup
	check_err $? "setup failed"
	check_noop
	log_test "syncconf: the running configuration applies as nothing"
	check_table
	log_test "syncconf: a table of changes, an unchanged VLAN undisturbed"
}

run_tests "$@"
