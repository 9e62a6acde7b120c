#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The module's 64-bit counters as GET_STATUS (zqvctl status) and the status
# view report them, against the frames a client sent: on a 32-bit kernel
# their reads go through the u64_stats sequence counter, on a big-endian
# one the netlink attributes carry them in its byte order.
#
#   cl1 eth0 --- phy0-ap0-v100 [gateway, tunnel for VLAN 100] up0 --- conc

ALL_TESTS="stats_counters"

source "$(dirname "$0")/lib.sh"

# Encapsulation, the status pair that counts its frames, the pair that must
# stay still, and the bytes a frame of LEN bytes adds: a tunnel counts it
# as the hook got it, without its Ethernet header; VLAN mode with it.
STATS_CASES=(
	"vxlan remote $CONC_IP|tunnel_tx|vlan|14"
	"softgre remote $CONC_IP key 100|tunnel_tx|vlan|14"
	"vlan|vlan|tunnel_tx|0"
)
STATS_LENS=(60 61 100 512 1000 1514)
STATS_ROUNDS=20

# The four counters, "vlan_pkts vlan_bytes tunnel_tx_pkts tunnel_tx_bytes",
# as zqvctl status and as the status view give them.
counters_status() {
	echo "$(status_val vlan_pkts) $(status_val vlan_bytes) $(status_val tunnel_tx_pkts) $(status_val tunnel_tx_bytes)"
}
counters_view() {
	awk '$1 == "vlan_pkts:" { v = $2 " " $4 } $1 == "tunnel_tx_pkts:" { t = $2 " " $4 }
		END { print v, t }' /proc/net/zqv_brel
}

stats_counters() {
	local c encap pair still hdr lens=() pkts=0 bytes=0 n before after v
	local -A b a
	for ((n = 0; n < STATS_ROUNDS; n++)); do
		lens+=("${STATS_LENS[@]}")
	done
	for c in "${STATS_CASES[@]}"; do
		IFS='|' read -r encap pair still hdr <<<"$c"
		RET=0
		pkts=${#lens[@]} bytes=0
		for n in "${lens[@]}"; do
			bytes=$((bytes + n - hdr))
		done
		# shellcheck disable=SC2086
		gw_load && upstream_add && zq tunnel add vlan 100 encap $encap &&
			client_add cl1 phy0-ap0-v100 "$CL1_IP"
		check_err $? "setup failed"
		before=$(counters_status)
		in_ns cl1 python3 "$(dirname "$0")/frames.py" send eth0 02:00:00:00:cc:01 "${lens[@]}"
		check_err $? "sending failed"
		sleep 1
		after=$(counters_status)
		v=$(counters_view)
		[ "$after" = "$v" ]
		check_err $? "status '$after', status view '$v'"
		read -r b[vlan_pkts] b[vlan_bytes] b[tunnel_tx_pkts] b[tunnel_tx_bytes] <<<"$before"
		read -r a[vlan_pkts] a[vlan_bytes] a[tunnel_tx_pkts] a[tunnel_tx_bytes] <<<"$after"
		[ $((a[${pair}_pkts] - b[${pair}_pkts])) = "$pkts" ] &&
			[ $((a[${pair}_bytes] - b[${pair}_bytes])) = "$bytes" ]
		check_err $? "sent $pkts frames, $bytes bytes; ${pair} counters '$before' -> '$after'"
		[ "${a[${still}_pkts]}" = "${b[${still}_pkts]}" ] && [ "${a[${still}_bytes]}" = "${b[${still}_bytes]}" ]
		check_err $? "$still counters moved: '$before' -> '$after'"
		log_test "stats: ${encap%% *}: $pkts frames into ${pair}_pkts and ${pair}_bytes"
		zqv_cleanup
	done
}

run_tests "$@"
