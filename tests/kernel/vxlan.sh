#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# VXLAN between the gateway and a kernel vxlan device (VNI 100 = VLAN 100,
# port 4789) on the concentrator.
#
#   cl1                      init_net (gateway)                conc
#   +----------------+       +----------------------+          +-----------------------+
#   | eth0           |-------| phy0-ap0-v100        |          |                       |
#   | 198.51.100.11  |       |                      |          |  vx100 198.51.100.1   |
#   +----------------+       |  zqv_brel vlan 100   |  VXLAN   |  (id 100, port 4789)  |
#   cl2                      |  encap vxlan ========|==========|====                   |
#   +----------------+       |                      |          |                       |
#   | eth0           |-------| wlan1-v100           |          |                       |
#   | 198.51.100.12  |       | up0 192.0.2.1 -------|----------| eth0 192.0.2.2        |
#   +----------------+       +----------------------+          |      192.0.2.3 (rogue)|
#                                                              +-----------------------+

ALL_TESTS="vxlan_ping vxlan_big_ping vxlan_tcp vxlan_flood vxlan_decap_checks vxlan_src_port"

source "$(dirname "$0")/lib.sh"

# vxlan_setup [VX_MTU [UNDERLAY_MTU]]. vx100 has no lower device, so that
# its MTU may exceed the underlay's.
vxlan_setup() {
	local vx_mtu=${1:-1450} under=${2:-1500}
	gw_load && upstream_add "$under" &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" \
			dstport 4789 &&
		ip -n conc link set vx100 mtu "$vx_mtu" up &&
		ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && client_add cl2 wlan1-v100 "$CL2_IP"
}

vxlan_ping() {
	local cl1_mac
	RET=0
	vxlan_setup
	check_err $? "setup failed"
	[ "$(zq tunnel show)" = "vlan 100 encap vxlan remote $CONC_IP key 100 port 4789" ]
	check_err $? "tunnel show: $(zq tunnel show)"
	ping_ns cl1 "$SRV_IP"
	check_err $? "cl1 -> server ping failed"
	ping_ns conc "$CL1_IP"
	check_err $? "server -> cl1 ping failed"
	ping_ns conc "$CL2_IP"
	check_err $? "server -> cl2 ping failed"

	cl1_mac=$(in_ns cl1 cat /sys/class/net/eth0/address)
	zq mac show | grep -qx "$cl1_mac dev phy0-ap0-v100 age [0-9]* vlan 100"
	check_err $? "cl1's MAC not learned on phy0-ap0-v100: $(zq mac show)"
	[ "$(status_val tunnel_tx_pkts)" -ge 6 ] && [ "$(status_val num_hooks)" = 2 ]
	check_err $? "status after pings: $(zq status | tr '\n' ' ')"
	grep -q "^$cl1_mac   phy0-ap0-v100  100   " /proc/net/zqv_brel
	check_err $? "status view lacks cl1's MAC line"
	log_test "vxlan: ping both ways"
}

# Who pings whom with which ping options, and the IPv4 counter that must
# grow in which namespace ("-" is the gateway) to show that the packets took
# the path the case is about.
BIG_PING_CASES=(
	"cl1|$SRV_IP|-s 3000|conc|ReasmOKs|inner fragments, reassembled by the host"
	"cl1|$SRV_IP|-s 1472 -M do|-|FragCreates|DF packet, outer fragmented by the gateway"
	"conc|$CL1_IP|-s 3000|-|ReasmOKs|outer fragments, reassembled by the gateway"
)

vxlan_big_ping() {
	local c from to args ns mib what before after
	RET=0
	# vx100 at the underlay's MTU, so that its own packets get fragmented
	# outside.
	vxlan_setup 1500
	check_err $? "setup failed"
	ping_ns cl1 "$SRV_IP" >/dev/null
	for c in "${BIG_PING_CASES[@]}"; do
		IFS='|' read -r from to args ns mib what <<<"$c"
		# A DF case leaves a path MTU behind that would spare the next case
		# its fragments.
		ip route flush cache && ip -n conc route flush cache && ip -n cl1 route flush cache
		before=$(ip_mib "$ns" "$mib")
		# shellcheck disable=SC2086
		ping_ns "$from" "$to" $args
		check_err $? "ping $args from $from failed"
		after=$(ip_mib "$ns" "$mib")
		[ "$after" -gt "$before" ]
		check_err $? "$mib in ${ns/-/init_net} did not grow ($before -> $after)"
		log_test "vxlan: big ping: $what"
	done
}

vxlan_tcp() {
	local tso
	RET=0
	vxlan_setup 1450 1600
	check_err $? "setup failed"
	tso=$(in_ns cl1 ethtool -k eth0 | sed -n 's/^tcp-segmentation-offload: //p')
	[ "$tso" = on ]
	check_err $? "cl1's veth does not hand over TSO frames ($tso)"
	iperf_ns cl1 conc "$SRV_IP"
	check_err $? "iperf3 cl1 -> server failed"
	iperf_ns cl1 conc "$SRV_IP" -R
	check_err $? "iperf3 server -> cl1 failed"
	log_test "vxlan: TCP both ways from a TSO client"
}

vxlan_flood() {
	local out cl1_mac n1 n2
	RET=0
	vxlan_setup
	check_err $? "setup failed"
	in_ns cl1 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	in_ns cl2 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	ping_ns cl1 "$SRV_IP" >/dev/null
	ping_ns cl2 "$SRV_IP" >/dev/null

	# A broadcast from the host reaches both clients, whose replies come back.
	out=$(in_ns conc ping -n -b -c 3 -i 0.3 -w 5 198.51.100.255 2>&1)
	grep -q "from $CL1_IP" <<<"$out" && grep -q "from $CL2_IP" <<<"$out"
	check_err $? "broadcast ping not answered by both clients: $out"
	log_test "vxlan: broadcast flooded to both access interfaces"

	# A unicast to a MAC the gateway never learned reaches nobody.
	in_ns conc ip neigh replace 198.51.100.99 lladdr 02:00:00:00:99:99 dev vx100
	cap_start c1 cl1 eth0 ether dst 02:00:00:00:99:99 && cap_start c2 cl2 eth0 ether dst 02:00:00:00:99:99
	in_ns conc ping -q -n -c 3 -i 0.2 -w 3 198.51.100.99 >/dev/null
	check_fail $? "ping to an unknown MAC was answered"
	n1=$(cap_count c1) n2=$(cap_count c2)
	[ "$n1" = 0 ] && [ "$n2" = 0 ]
	check_err $? "unknown unicast delivered ($n1 to cl1, $n2 to cl2)"
	log_test "vxlan: unknown unicast is not flooded"

	# After a flush the gateway no longer knows cl1, until cl1 speaks. Fixed
	# neighbours keep ARP from speaking for it: none left from the broadcast
	# above, which would be probed again seconds later.
	cl1_mac=$(in_ns cl1 cat /sys/class/net/eth0/address)
	in_ns cl1 ip neigh flush dev eth0
	in_ns cl1 ip neigh replace "$SRV_IP" lladdr "$(in_ns conc cat /sys/class/net/vx100/address)" \
		dev eth0 nud permanent
	in_ns conc ip neigh replace "$CL1_IP" lladdr "$cl1_mac" dev vx100 nud permanent
	zq mac flush
	check_err $? "mac flush failed"
	[ "$(status_val num_macs)" = 0 ]
	check_err $? "MACs left after flush: $(zq mac show)"
	in_ns conc ping -q -n -c 2 -i 0.2 -w 2 "$CL1_IP" >/dev/null
	check_fail $? "cl1 reachable right after the flush; MACs then: $(zq mac show | tr '\n' ' ')"
	in_ns cl1 ping -q -n -c 1 -w 5 "$SRV_IP" >/dev/null
	ping_ns conc "$CL1_IP" >/dev/null
	check_err $? "cl1 unreachable after it spoke again"
	zq mac show | grep -q "^$cl1_mac dev phy0-ap0-v100 "
	check_err $? "cl1 not learned again"
	log_test "vxlan: return traffic follows the MAC table"
}

# Packets made by hand from the concentrator's namespace: source address,
# VNI, VXLAN flags, UDP ports, and whether the inner broadcast must reach the
# clients. Each case's frames carry their own source MAC, 02:00:00:00:aa:NN
# with NN the case's index.
DECAP_CASES=(
	"$CONC_IP|100|0x08|50000|4789|yes|from the remote endpoint"
	"$ROGUE_IP|100|0x08|50000|4789|no|from another address"
	"$CONC_IP|101|0x08|50000|4789|no|VNI of no tunnel"
	"$CONC_IP|100|0x00|50000|4789|no|VNI flag clear"
	"$CONC_IP|100|0xff|50000|4789|yes|all flags set"
	"$CONC_IP|100|0x08|4789|40000|no|from port 4789 to another"
	"$CONC_IP|100|0x08|50000|4790|no|neither port 4789"
)

vxlan_decap_checks() {
	local i c src vni flags sport dport want what mac n1 n2
	RET=0
	vxlan_setup
	check_err $? "setup failed"
	ip -n conc addr add "$ROGUE_IP/24" dev eth0
	cap_start c1 cl1 eth0 ether proto 0x88b5 && cap_start c2 cl2 eth0 ether proto 0x88b5
	check_err $? "capture failed"
	for i in "${!DECAP_CASES[@]}"; do
		IFS='|' read -r src vni flags sport dport want what <<<"${DECAP_CASES[$i]}"
		in_ns conc python3 "$(dirname "$0")/send_tunnel.py" --src "$src" --dst "$GW_IP" \
			--vni "$vni" --flags "$flags" --sport "$sport" --dport "$dport" --count 3 \
			--inner-src "$(printf '02:00:00:00:aa:%02x' "$i")"
		check_err $? "sending case $i failed"
	done
	cap_count c1 -e >/dev/null
	cap_count c2 -e >/dev/null
	for i in "${!DECAP_CASES[@]}"; do
		IFS='|' read -r src vni flags sport dport want what <<<"${DECAP_CASES[$i]}"
		mac=$(printf '02:00:00:00:aa:%02x' "$i")
		n1=$(grep -c "^$mac > " /tmp/cap.c1.txt) n2=$(grep -c "^$mac > " /tmp/cap.c2.txt)
		if [ "$want" = yes ]; then
			[ "$n1" = 3 ] && [ "$n2" = 3 ]
		else
			[ "$n1" = 0 ] && [ "$n2" = 0 ]
		fi
		check_err $? "expected delivery: $want, got $n1 to cl1 and $n2 to cl2"
		log_test "vxlan: decap of a packet $what"
	done
}

# Flows from the clients and how frames.py ports names them: an inner IPv4
# source, destination and protocol, or a non-IPv4 frame's source MAC.
SRC_PORT_CASES=(
	"ipv4 $CL1_IP $SRV_IP 1|ICMP from cl1"
	"ipv4 $CL2_IP $SRV_IP 1|ICMP from cl2"
	"ipv4 $CL1_IP $SRV_IP 17|UDP from cl1 to three ports"
	"mac 02:00:00:00:aa:05|a non-IPv4 frame"
	"mac 02:00:00:00:bb:01|a non-IPv4 frame from another MAC"
)

# The outer UDP source port of every packet the gateway sent, against the
# formula computed here with the hash words in the target's (big-endian)
# order; on a big-endian guest that is also the machine's own.
vxlan_src_port() {
	local order out c flow what lines n
	RET=0
	order=$(python3 -c 'import sys; print(sys.byteorder)')
	vxlan_setup
	check_err $? "setup failed"
	cap_start o conc eth0 udp dst port 4789 and dst host "$CONC_IP"
	check_err $? "capture failed"
	ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns cl2 "$SRV_IP" >/dev/null
	check_err $? "pings failed"
	in_ns cl1 python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for p in (7, 9, 40000):
    s.sendto(b"zqv-ktest", (sys.argv[1], p))' "$SRV_IP" &&
		in_ns cl1 python3 "$(dirname "$0")/frames.py" send eth0 02:00:00:00:aa:05 60 61 200 &&
		in_ns cl1 python3 "$(dirname "$0")/frames.py" send eth0 02:00:00:00:bb:01 60 1000
	check_err $? "sending failed"
	cap_count o >/dev/null
	out=$(python3 "$(dirname "$0")/frames.py" ports /tmp/cap.o.pcap)
	echo "$out"
	for c in "${SRC_PORT_CASES[@]}"; do
		IFS='|' read -r flow what <<<"$c"
		lines=$(grep "^$flow " <<<"$out")
		n=$(grep -c . <<<"$lines")
		[ "$n" -ge 2 ]
		check_err $? "$n packets of the flow captured"
		# The last two fields: the port sent and the formula's.
		awk '$(NF - 1) != $NF { exit 1 }' <<<"$lines"
		check_err $? "port off the formula (sent, wanted): $(awk '{ print $(NF - 1), $NF }' <<<"$lines" | sort -u | tr '\n' ' ')"
		[ "$(awk '{ print $(NF - 1) }' <<<"$lines" | sort -u | wc -l)" = 1 ]
		check_err $? "more than one port for the flow"
		log_test "vxlan: source port by the formula ($order-endian guest): $what"
	done
	# ARP and whatever else the clients sent follows the formula too.
	awk '$(NF - 1) != $NF { exit 1 }' <<<"$out"
	check_err $? "packets off the formula: $(awk '$(NF - 1) != $NF' <<<"$out" | head -n 3 | tr '\n' ';')"
	log_test "vxlan: source port by the formula ($order-endian guest): every packet"
}

run_tests "$@"
