#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# zqvctl metrics against the module after traffic over a VXLAN tunnel:
# promtool accepts the text, and its figures are those that status and
# tunnel show report. Without the module it says so in zqv_brel_up.
#
#   cl1                      init_net (gateway)               conc
#   +----------------+       +---------------------+          +----------------------+
#   | eth0           |-------| phy0-ap0-v100       |  VXLAN   | vx100 198.51.100.1   |
#   | 198.51.100.11  |       |  zqv_brel vlan 100 =|==========|==  (id 100)          |
#   +----------------+       | up0 192.0.2.1 ------|----------| eth0 192.0.2.2       |
#                            +---------------------+          +----------------------+

ALL_TESTS="metrics_after_traffic metrics_without_module"

source "$(dirname "$0")/lib.sh"

# series TEXT NAME{LABELS}: the value of one series of the exposition.
series() {
	awk -v s="$2" '$1 == s { print $2 }' <<<"$1"
}

# promtool's verdict on TEXT: nothing to say, and exit 0.
promtool_ok() {
	local out
	out=$(promtool check metrics <<<"$1" 2>&1) && [ -z "$out" ] && return 0
	echo "promtool: $out"
	return 1
}

metrics_after_traffic() {
	local text before after tx i tunnel
	RET=0
	gw_load && upstream_add &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up && ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "cl1 -> server ping failed"

	# A client's neighbour probe may cross between two reads: the
	# metrics are read between two equal status figures.
	for ((i = 0; i < 5; i++)); do
		before=$(status_val tunnel_tx_pkts)/$(status_val tunnel_tx_bytes)
		text=$(zq metrics)
		check_err $? "zqvctl metrics failed"
		tx=$(zq -j -s tunnel show | /usr/bin/python3 -c 'import json, sys; s = json.load(sys.stdin)[0]["stats"]; print("%d/%d" % (s["tx_packets"], s["tx_bytes"]))')
		after=$(status_val tunnel_tx_pkts)/$(status_val tunnel_tx_bytes)
		[ "$before" = "$after" ] && break
	done
	promtool_ok "$text"
	check_err $? "$text"
	[ "$(series "$text" zqv_brel_tunnels_transmit_packets_total)/$(series "$text" zqv_brel_tunnels_transmit_bytes_total)" = "$after" ] &&
		[ "${after%/*}" -ge 3 ]
	check_err $? "transmit figures $(series "$text" zqv_brel_tunnels_transmit_packets_total)/$(series "$text" zqv_brel_tunnels_transmit_bytes_total), status $before then $after"

	tunnel=$(zq -j tunnel show)
	[ "$tunnel" = "[{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"$CONC_IP\",\"local\":null,\"key\":100,\"port\":4789}]" ]
	check_err $? "tunnel show: $tunnel"
	# One tunnel, and nothing sent between the reads: its own figures are
	# the totals.
	[ "$(series "$text" 'zqv_brel_tunnel_transmit_packets_total{vlan="100",encap="vxlan"}')/$(series "$text" 'zqv_brel_tunnel_transmit_bytes_total{vlan="100",encap="vxlan"}')" = "$after" ] &&
		[ "$tx" = "$after" ]
	check_err $? "tunnel figures: metrics $(grep '^zqv_brel_tunnel_transmit' <<<"$text" | tr '\n' ' '), -s tunnel show $tx, status $after"
	[ "$(series "$text" "zqv_brel_tunnel_info{vlan=\"100\",encap=\"vxlan\",remote=\"$CONC_IP\",key=\"100\",port=\"4789\"}")" = 1 ]
	check_err $? "no tunnel_info series for $tunnel: $(grep tunnel_info <<<"$text")"
	[ "$(series "$text" zqv_brel_macs)" = "$(status_val num_macs)" ] &&
		[ "$(series "$text" 'zqv_brel_vlan_macs{vlan="100"}')" = 1 ] &&
		[ "$(series "$text" zqv_brel_hooks)" = "$(status_val num_hooks)" ] &&
		[ "$(series "$text" zqv_brel_tunnels)" = 1 ] &&
		[ "$(series "$text" 'zqv_brel_upstream_bound{interface="up0"}')" = 1 ] &&
		[ "$(series "$text" zqv_brel_effective_mtu_bytes)" = "$(status_val effective_mtu)" ]
	check_err $? "gauges against status $(zq status | tr '\n' ' '): $(grep -v '^#' <<<"$text" | tr '\n' ' ')"
	grep -qx "zqv_brel_info{version=\"$(status_val version)\",git_hash=\"$(status_val git_hash)\",abi_version=\"3\"} 1" <<<"$text"
	check_err $? "info: $(grep '^zqv_brel_info' <<<"$text")"
	log_test "metrics: after traffic, the figures of status, and promtool passes"
}

metrics_without_module() {
	local text
	RET=0
	text=$(zq metrics 2>/dev/null)
	check_fail $? "zqvctl metrics succeeded without the module"
	[ "$(series "$text" zqv_brel_up)" = 0 ] && [ "$(grep -vc '^#' <<<"$text")" = 1 ]
	check_err $? "without the module: $text"
	promtool_ok "$text"
	check_err $? "$text"
	log_test "metrics: without the module, zqv_brel_up 0 alone"
}

run_tests "$@"
