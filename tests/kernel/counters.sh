#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The drop reasons and the traffic figures of zqvctl -s against frames
# sent on purpose: each kind of bad frame moves its one reason, globally
# and in its tunnel's figures, and pings both ways move TX and RX.
#
#   cl1                      init_net (gateway)                conc
#   +----------------+       +----------------------+          +-----------------------+
#   | eth0           |-------| phy0-ap0-v100        |  VXLAN   |  vx100 198.51.100.1   |
#   | 198.51.100.11  |       |  zqv_brel vlan 100 ==|==========|====                   |
#   | eth0.5 (tagged)|       | up0 192.0.2.1 -------|----------| eth0 192.0.2.2        |
#   +----------------+       +----------------------+          |      192.0.2.3 (rogue)|
#                                                              +-----------------------+

ALL_TESTS="counters_drops counters_traffic"

source "$(dirname "$0")/lib.sh"

counters_setup() {
	gw_load && upstream_add &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 mtu 1450 up &&
		ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		ip -n conc addr add "$ROGUE_IP/24" dev eth0 &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP"
}

# The global count of a drop reason, and the sum of all of them.
drop_global() {
	zq -s status | sed -n "s/^drop_$1: //p"
}
drops_total() {
	zq -s status | awk -F': ' '/^drop_/ { n += $2 } END { print n + 0 }'
}

# VLAN 100's count of a drop reason, from the JSON of tunnel show.
drop_tunnel() {
	zq -j -s tunnel show | /usr/bin/python3 -c '
import json, sys
print(next(t for t in json.load(sys.stdin) if t["vlan"] == 100)["stats"]["drops"][sys.argv[1]])' "$1"
}

send_vxlan() {
	in_ns conc /usr/bin/python3 "$(dirname "$0")/send_tunnel.py" --dst "$GW_IP" --vni 100 --count 3 "$@"
}

# How three frames are sent, the reason they must move by three, and what
# the case is about.
DROP_CASES=(
	"send_vxlan --src $ROGUE_IP|wrong_remote|VXLAN from another address"
	"send_vxlan --src $CONC_IP --udp-csum bad|bad_header|VXLAN with a wrong UDP checksum"
	"send_vxlan --src $CONC_IP --inner-dst 02:00:00:00:ee:01|no_dest|VXLAN to a client not learned"
	"in_ns cl1 ping -q -c 3 -i 0.2 -W 1 198.51.105.1|bad_header|a client's own VLAN tag"
	"in_ns cl1 ping -q -c 3 -i 0.2 -W 1 $SRV_IP|no_route|no route to the tunnel's remote"
)

counters_drops() {
	local c send why what g0 t0 all0 g1 t1 all1
	RET=0
	counters_setup
	check_err $? "setup failed"
	# The tagged frames leave cl1 through eth0.5 to a neighbour it need
	# not resolve.
	ip -n cl1 link add link eth0 name eth0.5 type vlan id 5 &&
		ip -n cl1 link set eth0.5 up && ip -n cl1 addr add 198.51.105.11/24 dev eth0.5 &&
		ip -n cl1 neigh add 198.51.105.1 lladdr 02:00:00:00:ee:02 dev eth0.5
	check_err $? "tagged interface setup failed"
	log_test "counters: setup"
	for c in "${DROP_CASES[@]}"; do
		IFS='|' read -r send why what <<<"$c"
		# The remote of the last case is unreachable; cl1 sends its
		# echoes without asking for the server's address first.
		if [ "$why" = no_route ]; then
			ip route add unreachable 203.0.113.9/32 &&
				ip -n cl1 neigh replace "$SRV_IP" lladdr 02:00:00:00:ee:03 dev eth0 &&
				zq tunnel add vlan 100 encap vxlan remote 203.0.113.9
			check_err $? "unreachable remote setup failed"
		fi
		g0=$(drop_global "$why") t0=$(drop_tunnel "$why") all0=$(drops_total)
		$send >/dev/null
		g1=$(drop_global "$why") t1=$(drop_tunnel "$why") all1=$(drops_total)
		[ $((g1 - g0)) = 3 ] && [ $((all1 - all0)) = 3 ]
		check_err $? "$why: $g0 -> $g1, all reasons $all0 -> $all1"
		if [ "$what" = "a client's own VLAN tag" ]; then
			# Dropped before any tunnel was looked at.
			[ "$t1" = "$t0" ]
		else
			[ $((t1 - t0)) = 3 ]
		fi
		check_err $? "$why in the tunnel: $t0 -> $t1"
		log_test "counters: $what counts as $why"
	done
	ip route del unreachable 203.0.113.9/32
}

# One tunnel's figure from tunnel show -j -s.
tunnel_stat() {
	zq -j -s tunnel show | /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)[0]["stats"][sys.argv[1]])' "$1"
}

counters_traffic() {
	local tx rx deliver decap
	RET=0
	counters_setup
	check_err $? "setup failed"
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "cl1 -> server ping failed"
	ping_ns conc "$CL1_IP" >/dev/null
	check_err $? "server -> cl1 ping failed"
	tx=$(tunnel_stat tx_packets)
	# From one reply: a late ARP may come in between two.
	read -r rx deliver decap <<<"$(zq -j -s status | /usr/bin/python3 -c '
import json, sys
s = json.load(sys.stdin)["stats"]
print(s["rx_packets"], s["deliver_packets"], s["decap_packets"])')"
	# Six echoes each way, and the ARP the first ones needed; the one
	# tunnel is all that decapsulates.
	[ "$tx" -ge 6 ] && [ "$rx" -ge 6 ] && [ "$deliver" -ge 6 ] && [ "$decap" = "$rx" ]
	check_err $? "tx $tx rx $rx deliver $deliver decap $decap"
	[ "$(drops_total)" = 0 ]
	check_err $? "drops after clean pings: $(zq -s status | grep '^drop_' | tr '\n' ' ')"
	zq -s tunnel show | grep -q '^    TX: packets bytes$'
	check_err $? "tunnel show -s: $(zq -s tunnel show)"
	log_test "counters: pings both ways move TX and RX"
}

run_tests "$@"
