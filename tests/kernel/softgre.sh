#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SoftGRE (Ethernet over GRE) between the gateway and a kernel gretap device
# on the concentrator: keyed or plain, with or without the 802.1Q tag the
# gateway puts inside for a tagged VLAN, which the concentrator takes off
# with a VLAN sub-interface of the gretap device.
#
#   cl1                      init_net (gateway)               conc
#   +----------------+       +----------------------+         +-------------------------+
#   | eth0           |-------| phy0-ap0[-vVLAN]     |         | gt0 gretap [key K]      |
#   | 198.51.100.11  |       |  zqv_brel vlan VLAN  |   GRE   |  gt0.VLAN 198.51.100.1  |
#   +----------------+       |  encap softgre ======|=========|==  (or gt0 untagged)    |
#   cl2 (decap checks)       |                      |         |                         |
#   | eth0 198.51.100.12 ----| wlan0-v20            |         |                         |
#                            | up0 192.0.2.1 -------|---------| eth0 192.0.2.2 (.3)     |
#                            +----------------------+         +-------------------------+

ALL_TESTS="softgre_traffic softgre_debug_trace softgre_decap_checks"

source "$(dirname "$0")/lib.sh"

# Four tunnels, each with pings both ways, big pings and two of them TCP: on
# the debug kernel some 250 s.
TIMEOUT_FACTOR[softgre_traffic]=2

# VLAN, GRE key (0: none), whether to run TCP, and what the case is.
GRE_CASES=(
	"20|20|tcp|keyed, inner tag"
	"30|0||no key, inner tag"
	"0|7||keyed, untagged"
	"0|0|tcp|plain"
)

# softgre_setup VLAN KEY [UNDERLAY_MTU]
softgre_setup() {
	local vlan=$1 key=$2 under=${3:-1500} keyarg=() srvdev=gt0 acc=phy0-ap0
	[ "$key" = 0 ] || keyarg=(key "$key")
	[ "$vlan" = 0 ] || { srvdev=gt0.$vlan acc=phy0-ap0-v$vlan; }
	gw_load && upstream_add "$under" &&
		ip -n conc link add gt0 type gretap local "$CONC_IP" remote "$GW_IP" "${keyarg[@]}" &&
		ip -n conc link set gt0 up || return 1
	if [ "$vlan" != 0 ]; then
		# gretap sizes its MTU for untagged frames; the tag needs 4 bytes more.
		ip -n conc link add link gt0 name "$srvdev" type vlan id "$vlan" &&
			ip -n conc link set "$srvdev" mtu $(($(in_ns conc cat /sys/class/net/gt0/mtu) - 4)) up ||
			return 1
	fi
	ip -n conc addr add "$SRV_IP/24" dev "$srvdev" &&
		zq tunnel add vlan "$vlan" encap softgre remote "$CONC_IP" "${keyarg[@]}" &&
		client_add cl1 "$acc" "$CL1_IP"
}

softgre_traffic() {
	local c vlan key tcp what show want
	for c in "${GRE_CASES[@]}"; do
		IFS='|' read -r vlan key tcp what <<<"$c"
		RET=0
		softgre_setup "$vlan" "$key" 1600
		check_err $? "setup failed"
		show=$(zq tunnel show)
		want="vlan $vlan encap softgre remote $CONC_IP"
		[ "$key" = 0 ] || want+=" key $key"
		[ "$show" = "$want" ]
		check_err $? "tunnel show: $show"
		ping_ns cl1 "$SRV_IP" && ping_ns conc "$CL1_IP"
		check_err $? "ping failed"
		log_test "softgre: $what: ping both ways"

		ping_ns cl1 "$SRV_IP" -s 3000 && ping_ns cl1 "$SRV_IP" -s 1472 -M do &&
			ping_ns conc "$CL1_IP" -s 3000
		check_err $? "big ping failed"
		log_test "softgre: $what: big pings (inner and outer fragments)"

		if [ -n "$tcp" ]; then
			iperf_ns cl1 conc "$SRV_IP" && iperf_ns cl1 conc "$SRV_IP" -R
			check_err $? "iperf3 failed"
			log_test "softgre: $what: TCP both ways"
		fi
		zqv_cleanup
	done
}

# With the debug parameter set at run time the encapsulation and the
# decapsulation trace every packet; the two oversized cases say which way
# they took.
softgre_debug_trace() {
	local log
	RET=0
	softgre_setup 20 20
	check_err $? "setup failed"
	echo 1 >/sys/module/zqv_brel/parameters/debug
	# The trace is rate-limited with the kernel's other net messages; here
	# every line of a few pings must show.
	sysctl -qw net.core.message_burst=1000
	klog_mark
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "ping failed"
	log=$(klog)
	grep -qE '^zqv_brel: encap_gre: len=[0-9]+ encap_oh=28 mtu=1500 fits$' <<<"$log"
	check_err $? "no 'encap_gre: ... fits' trace"
	grep -qE "^zqv_brel: decap_gre: len=[0-9]+ headlen=[0-9]+ frag_off=0x[0-9a-f]{4} src=$CONC_IP$" <<<"$log"
	check_err $? "no 'decap_gre: len=' trace"
	grep -qE "^zqv_brel: decap_gre: inner dst=.* proto=0x0800 len=[0-9]+ vlan=20$" <<<"$log"
	check_err $? "no 'decap_gre: inner' trace"
	grep -qE '^zqv_brel: deliver: dev=phy0-ap0-v20 len=[0-9]+ mtu=1500$' <<<"$log"
	check_err $? "no 'deliver:' trace"

	klog_mark
	ping_ns cl1 "$SRV_IP" -s 3000 >/dev/null
	check_err $? "big ping failed"
	klog | grep -qx 'zqv_brel: encap_gre: oversized inner_proto=0x0800 DF=0 -> inner_frag'
	check_err $? "no inner_frag trace for a 3000-byte ping"
	klog_mark
	ping_ns cl1 "$SRV_IP" -s 1472 -M do >/dev/null
	check_err $? "DF ping failed"
	klog | grep -qx 'zqv_brel: encap_gre: oversized inner_proto=0x0800 DF=1 -> outer_frag' &&
		klog | grep -qE '^zqv_brel: gre_xmit: outer_frag len=1546 dst_mtu=1500$'
	check_err $? "no outer_frag traces for a DF ping"

	echo 0 >/sys/module/zqv_brel/parameters/debug
	klog_mark
	ping_ns cl1 "$SRV_IP" >/dev/null
	! klog | grep -q '^zqv_brel: '
	check_err $? "trace lines with debug 0: $(klog | head -n 2)"
	sysctl -qw net.core.message_burst=10
	log_test "softgre: debug parameter traces encap, decap and delivery"
}

# Hand-made GRE packets: source address, key (- for none), inner tag (- for
# none), whether the inner broadcast must reach the VLAN 20 clients, and
# what the case is. The tunnel is VLAN 20, key 20.
DECAP_CASES=(
	"$CONC_IP|20|20|yes|tag and key"
	"$CONC_IP|20|-|yes|VLAN from the key alone"
	"$CONC_IP|-|20|no|tag without the keyed tunnel's key"
	"$CONC_IP|21|20|no|tag with another key"
	"$ROGUE_IP|20|20|no|from another address"
	"$CONC_IP|-|31|no|tag of no tunnel"
	"$CONC_IP|4095|-|no|key above 4094"
	"$CONC_IP|-|-|no|no tag and no key"
)

softgre_decap_checks() {
	local i src key tag want what mac n1 n2 args
	RET=0
	softgre_setup 20 20 && client_add cl2 wlan0-v20 "$CL2_IP"
	check_err $? "setup failed"
	ip -n conc addr add "$ROGUE_IP/24" dev eth0
	cap_start c1 cl1 eth0 ether proto 0x88b5 && cap_start c2 cl2 eth0 ether proto 0x88b5
	check_err $? "capture failed"
	for i in "${!DECAP_CASES[@]}"; do
		IFS='|' read -r src key tag want what <<<"${DECAP_CASES[$i]}"
		args=(--gre --src "$src" --dst "$GW_IP" --count 3 --inner-src "$(printf '02:00:00:00:bb:%02x' "$i")")
		[ "$key" = - ] || args+=(--key "$key")
		[ "$tag" = - ] || args+=(--tag "$tag")
		in_ns conc python3 "$(dirname "$0")/send_tunnel.py" "${args[@]}"
		check_err $? "sending case $i failed"
	done
	cap_count c1 -e >/dev/null
	cap_count c2 -e >/dev/null
	for i in "${!DECAP_CASES[@]}"; do
		IFS='|' read -r src key tag want what <<<"${DECAP_CASES[$i]}"
		mac=$(printf '02:00:00:00:bb:%02x' "$i")
		# Delivered frames are untagged: the gateway takes the inner tag off.
		n1=$(grep -c "^$mac > ff:ff:ff:ff:ff:ff, ethertype Unknown (0x88b5)" /tmp/cap.c1.txt)
		n2=$(grep -c "^$mac > ff:ff:ff:ff:ff:ff, ethertype Unknown (0x88b5)" /tmp/cap.c2.txt)
		if [ "$want" = yes ]; then
			[ "$n1" = 3 ] && [ "$n2" = 3 ]
		else
			[ "$n1" = 0 ] && [ "$n2" = 0 ] && ! grep -q "^$mac " /tmp/cap.c1.txt
		fi
		check_err $? "expected delivery: $want, got $n1 to cl1 and $n2 to cl2"
		log_test "softgre: decap of a packet with $what"
	done
}

run_tests "$@"
