#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What one client or one careless setting can make the module spend: a flood
# of forged source MACs stops at the max_learned cap and is counted, while a
# known client's traffic goes on; the table's memory comes back after a
# flush; parameter files and insmod refuse what the commands refuse; the
# debug trace is rate-limited.
#
#   cl1 (pktgen: a new source MAC per frame)   init_net (gateway)            conc
#   | eth0 198.51.100.11 -----------------------| phy0-ap0-v40          |      |                       |
#                                               |  zqv_brel vlan 40     |      | eth0.40 198.51.100.1  |
#                                               |  encap vlan (or       |      | (gt0 for SoftGRE)     |
#                                               |  softgre)             |      |                       |
#                                               | up0 192.0.2.1 --------|------| eth0 192.0.2.2        |

ALL_TESTS="limits_mac_cap limits_mac_memory limits_params_refused limits_params_load limits_debug_ratelimited"

source "$(dirname "$0")/lib.sh"

# pktgen_flood NS DEV COUNT SRC_MAC: COUNT broadcast frames out of DEV in NS,
# the first from SRC_MAC, each next one from the MAC after it.
pktgen_flood() {
	in_ns "$1" bash -c "
		set -e
		pg=/proc/net/pktgen
		echo rem_device_all >\$pg/kpktgend_0
		echo 'add_device $2' >\$pg/kpktgend_0
		for c in 'count $3' 'src_mac_count $3' 'src_mac $4' 'dst_mac ff:ff:ff:ff:ff:ff' \
			'pkt_size 60' 'delay 20000' 'clone_skb 0'; do
			echo \"\$c\" >\$pg/$2
		done
		echo start >\$pg/pgctrl"
}

# Frames the gateway's end of cl1's link received: every one that reached
# the access hook.
gw_rx() {
	cat /sys/class/net/phy0-ap0-v40/statistics/rx_packets
}

# limits_setup [insmod parameters]: VLAN mode for VLAN 40, the host on the
# concentrator's eth0.40, cl1 behind phy0-ap0-v40.
limits_setup() {
	gw_load "$@" && upstream_add &&
		ip -n conc link add link eth0 name eth0.40 type vlan id 40 &&
		ip -n conc link set eth0.40 up && ip -n conc addr add "$SRV_IP/24" dev eth0.40 &&
		zq tunnel add vlan 40 encap vlan && client_add cl1 phy0-ap0-v40 "$CL1_IP"
}

# The default net_ratelimit budget: 10 lines, then one more each 5 seconds.
ratelimit_defaults() {
	sysctl -qw net.core.message_burst=10 net.core.message_cost=5
}

limits_mac_cap() {
	local cap=200 n=3000 macs rx0 arrived refused lines t0 t1
	RET=0
	ratelimit_defaults
	limits_setup max_learned=$cap
	check_err $? "setup failed"
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "ping before the flood failed"
	[ "$(cat /sys/module/zqv_brel/parameters/max_learned)" = $cap ] &&
		[ "$(stat -c %a /sys/module/zqv_brel/parameters/max_learned)" = 644 ]
	check_err $? "parameters/max_learned is not $cap, mode 0644"
	macs=$(status_val num_macs)

	klog_mark
	rx0=$(gw_rx) t0=$(date +%s)
	pktgen_flood cl1 eth0 $n 02:10:00:00:00:00
	check_err $? "pktgen failed"
	t1=$(date +%s)
	arrived=$(($(gw_rx) - rx0))
	[ "$arrived" -gt $((2 * cap)) ]
	check_err $? "only $arrived of $n frames arrived"
	[ "$(status_val num_macs)" = $cap ]
	check_err $? "$(status_val num_macs) MACs learned, the cap is $cap"
	# Every flood frame brought a new MAC: those past the cap are the
	# refusals. A few of the known client's own (neighbour discovery) may
	# have arrived meanwhile, and are none.
	refused=$(status_val mac_refused)
	[ -n "$refused" ] && [ "$refused" -le $((arrived - (cap - macs))) ] &&
		[ "$refused" -ge $((arrived - (cap - macs) - 5)) ]
	check_err $? "mac_refused ${refused:-missing}, $arrived frames for $((cap - macs)) free entries"
	grep -qx "mac_refused: $refused  max_learned: $cap" /proc/net/zqv_brel
	check_err $? "status view: $(sed -n 4p /proc/net/zqv_brel)"
	# At most 10 lines, and one more for every 5 seconds the flood took.
	lines=$(klog | grep -cE "^zqv_brel: MAC table full \($cap entries\), not learning 02:10:00:[0-9a-f:]{8} on phy0-ap0-v40$")
	[ "$lines" -ge 1 ] && [ "$lines" -le $((10 + (t1 - t0) / 5 + 1)) ]
	check_err $? "$lines 'MAC table full' lines in $((t1 - t0)) s"
	log_test "limits: $n new source MACs stop at max_learned=$cap and are counted"

	ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns conc "$CL1_IP" >/dev/null
	check_err $? "the known client's traffic stopped"
	zq mac show | grep -q "^$(in_ns cl1 cat /sys/class/net/eth0/address) dev phy0-ap0-v40 "
	check_err $? "the known client is not in the table"
	log_test "limits: a known client's traffic goes on while the table is full"

	zq mac flush
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "ping after the flush failed"
	[ "$(status_val num_macs)" = 1 ] && [ "$(status_val mac_refused)" = "$refused" ]
	check_err $? "after the flush: $(status_val num_macs) MACs, $(status_val mac_refused) refused"
	log_test "limits: learning resumes after a flush"
}

# Objects in use in the cache the table's entries come from (48 bytes).
kmalloc64_objs() {
	awk '$1 == "kmalloc-64" { print $2 }' /proc/slabinfo
}

limits_mac_memory() {
	local cap=20000 n=40000 s0 s1 s2 got
	RET=0
	if [ -z "$(kmalloc64_objs 2>/dev/null)" ]; then
		log_test_skip "limits: the table's memory comes back after a flush" "no kmalloc-64 in /proc/slabinfo"
		return 0
	fi
	# No upstream: the frames are learned, then dropped.
	gw_load max_learned=$cap && zq tunnel add vlan 40 encap vlan && client_add cl1 phy0-ap0-v40 "$CL1_IP"
	check_err $? "setup failed"
	s0=$(kmalloc64_objs)
	pktgen_flood cl1 eth0 $n 02:20:00:00:00:00
	check_err $? "pktgen failed"
	got=$(status_val num_macs)
	[ "$got" = $cap ]
	check_err $? "$got MACs learned, the cap is $cap"
	sleep 1
	s1=$(kmalloc64_objs)
	[ $((s1 - s0)) -ge $((cap * 9 / 10)) ]
	check_err $? "kmalloc-64 grew by $((s1 - s0)) objects for $cap entries"
	zq mac flush
	# The entries go after a grace period.
	wait_until 20 bash -c "[ \$(awk '\$1 == \"kmalloc-64\" { print \$2 }' /proc/slabinfo) -le $((s1 - cap * 9 / 10)) ]"
	s2=$(kmalloc64_objs)
	check_err $? "kmalloc-64: $s0 objects before, $s1 full, $s2 after the flush"
	[ "$(status_val num_macs)" = 0 ]
	check_err $? "$(status_val num_macs) MACs after the flush"
	log_test "limits: the table's memory comes back after a flush (kmalloc-64: $s0 -> $s1 -> $s2 objects)"
}

# Parameter, value written, and what the file reads after ("-": refused,
# the value before stays). The cap's rule is the command's: 0, or 576 and up.
PARAM_CASES=(
	"tunnel_mtu|1|-"
	"tunnel_mtu|16|-"
	"tunnel_mtu|67|-"
	"tunnel_mtu|68|-"
	"tunnel_mtu|85|-"
	"tunnel_mtu|575|-"
	"tunnel_mtu|576|576"
	"tunnel_mtu|0|0"
	"tunnel_mtu|65535|65535"
	"tunnel_mtu|x|-"
	"debug|2|-"
	"debug|-1|-"
	"debug|x|-"
	"debug|1|1"
	"debug|0|0"
	"max_learned|-1|-"
	"max_learned|0|0"
	"max_learned|100|100"
)

# What zqvctl mtu set says for a cap (empty: accepted).
mtu_refusal() {
	if [ "$1" -ge 1 ] && [ "$1" -le 67 ]; then
		echo "zqvctl: mtu set: Invalid argument (tunnel MTU below the IPv4 minimum of 68)"
	elif [ "$1" -ge 68 ] && [ "$1" -le 575 ]; then
		echo "zqvctl: mtu set: Invalid argument (tunnel MTU below 576 would cut packets into tiny fragments)"
	fi
}

limits_params_refused() {
	local c name val want f prev out rc why
	RET=0
	limits_setup
	check_err $? "setup failed"
	# Under traffic, as an operator would change them.
	bg in_ns cl1 ping -q -n -i 0.05 -w 60 "$SRV_IP"
	for c in "${PARAM_CASES[@]}"; do
		IFS='|' read -r name val want <<<"$c"
		f=/sys/module/zqv_brel/parameters/$name
		prev=$(cat "$f")
		out=$( (echo "$val" >"$f") 2>&1)
		rc=$?
		if [ "$want" = - ]; then
			[ "$rc" -ne 0 ] && grep -q 'Invalid argument' <<<"$out" && [ "$(cat "$f")" = "$prev" ]
			check_err $? "$name=$val: exit $rc, '$out', reads $(cat "$f") (was $prev)"
		else
			[ "$rc" -eq 0 ] && [ "$(cat "$f")" = "$want" ]
			check_err $? "$name=$val: exit $rc, '$out', reads $(cat "$f")"
		fi
		if [ "$name" != tunnel_mtu ] || [ "$val" = x ]; then
			continue
		fi
		# The command takes and refuses the same caps.
		echo 1400 >"$f"
		out=$(zq mtu set "$val" 2>&1)
		rc=$?
		why=$(mtu_refusal "$val")
		if [ -n "$why" ]; then
			[ "$rc" = 1 ] && [ "$out" = "$why" ] && [ "$(cat "$f")" = 1400 ]
		else
			[ "$rc" = 0 ] && [ "$(cat "$f")" = "$val" ]
		fi
		check_err $? "zqvctl mtu set $val: exit $rc, '$out', cap $(cat "$f")"
	done
	echo 1500 >/sys/module/zqv_brel/parameters/tunnel_mtu
	grep -qx "eth: up0  link_mtu: 1500  tunnel_mtu: 1500  effective: 1500" /proc/net/zqv_brel
	check_err $? "status view: $(sed -n 3p /proc/net/zqv_brel)"
	ping_ns cl1 "$SRV_IP" -s 1472 >/dev/null
	check_err $? "traffic stopped"
	log_test "limits: parameter files refuse what the commands refuse"
}

# insmod parameters that must refuse the load.
BAD_LOADS=(
	"tunnel_mtu=67"
	"tunnel_mtu=575"
	"tunnel_mtu=-1"
	"debug=2"
	"debug=-1"
	"max_learned=x"
)

limits_params_load() {
	local p out rc
	RET=0
	for p in "${BAD_LOADS[@]}"; do
		klog_mark
		out=$(gw_load "$p" 2>&1)
		rc=$?
		[ "$rc" -ne 0 ] && grep -Eq 'Invalid (parameters|argument)' <<<"$out" && ! gw_loaded
		check_err $? "insmod $p: exit $rc, '$out'"
		klog | grep -qF "zqv_brel: \`${p#*=}' invalid for parameter \`${p%%=*}'"
		check_err $? "insmod $p: kernel log: $(klog | tr '\n' '|')"
		gw_loaded && gw_unload
	done
	klog_mark
	gw_load "tunnel_mtu=576" "debug=1" "max_learned=0"
	check_err $? "insmod with good values failed"
	[ "$(cat /sys/module/zqv_brel/parameters/tunnel_mtu) $(cat /sys/module/zqv_brel/parameters/debug) $(cat /sys/module/zqv_brel/parameters/max_learned)" = "576 1 0" ]
	check_err $? "parameters after a good load"
	log_test "limits: insmod refuses bad parameter values"
}

limits_debug_ratelimited() {
	local n=500 lines t0 t1 lens=()
	RET=0
	ratelimit_defaults
	gw_load debug=1 && upstream_add &&
		ip -n conc link add gt0 type gretap local "$CONC_IP" remote "$GW_IP" &&
		ip -n conc link set gt0 up && ip -n conc addr add "$SRV_IP/24" dev gt0 &&
		zq tunnel add vlan 40 encap softgre remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v40 "$CL1_IP"
	check_err $? "setup failed"
	for ((i = 0; i < n; i++)); do
		lens+=(60)
	done
	klog_mark
	t0=$(date +%s)
	in_ns cl1 python3 "$(dirname "$0")/frames.py" send eth0 02:00:00:00:dd:01 "${lens[@]}"
	check_err $? "sending failed"
	sleep 1
	t1=$(date +%s)
	[ "$(status_val tunnel_tx_pkts)" = $n ]
	check_err $? "tunnel_tx_pkts $(status_val tunnel_tx_pkts) for $n frames"
	lines=$(klog | grep -c '^zqv_brel: encap_gre: ')
	[ "$lines" -ge 1 ] && [ "$lines" -le $((10 + (t1 - t0) / 5 + 1)) ]
	check_err $? "$lines trace lines for $n frames in $((t1 - t0)) s"
	log_test "limits: debug=1 traces a burst of $n frames in a bounded number of lines"
}

run_tests "$@"
