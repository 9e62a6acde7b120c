#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Guest side of scripts/kernel-bench: the module's VLAN-mode, VXLAN and
# SoftGRE paths against the kernel's own bridge doing the same job, on one
# veth topology. One line per measurement into $ZQV_RESULTS/bench.tsv:
#   cpus  encap  impl  metric  round  value
# with metric tcp1 / tcp4 (Mbit/s at the receiver) or pps64 (frames/s
# counted at the far end).
#
#   cl1                    init_net (gateway)                 conc
#   | eth0 198.51.100.11 ---| ACC                    |        |                       |
#   |  (iperf3 client,     |  module: zqv_brel       |        |  SRVDEV 198.51.100.1  |
#   |   pktgen)            |  kernel: br0 + TUNDEV   |        |  (iperf3 server)      |
#   |                      | up0 192.0.2.1 ----------|--------| eth0 192.0.2.2        |
#
# The underlay runs at MTU 1600 so that a client's 1500-byte frame crosses
# every tunnel whole and with DF, on both paths.

ZQVCTL=${ZQVCTL:-zqvctl}
ZQV_RESULTS=${ZQV_RESULTS:-/tmp}
ZQV_KO=${ZQV_KO:-zqv_brel.ko}
BENCH_ROUNDS=${BENCH_ROUNDS:-2}
BENCH_SECS=${BENCH_SECS:-4}
BENCH_FRAMES=${BENCH_FRAMES:-200000}
BENCH_CASES=${BENCH_CASES:-vlan vxlan softgre}
BENCH_METRICS=${BENCH_METRICS:-tcp1 tcp4 pps64}
BENCH_IMPLS=${BENCH_IMPLS:-module kernel}
# Which measurement gets a function profile (encap:impl:metric or all,
# empty: none); the figure of that round carries the tracing's cost.
BENCH_TRACE=${BENCH_TRACE:-}

GW_IP=192.0.2.1
CONC_IP=192.0.2.2
SRV_IP=198.51.100.1
CL1_IP=198.51.100.11
UNDERLAY_MTU=1600
# A destination nobody has: the far end drops the frames right after its
# counter, and the kernel's bridge floods them to its only other port.
PG_DST_MAC=02:00:00:00:99:99

# The vCPU count, with an i when guest time counts instructions.
CPUS=${BENCH_LABEL:-$(nproc)}
OUT=$ZQV_RESULTS/bench.tsv

# Into tests.log too, which kernel-test shows as it grows.
log() { echo "bench: $*" | tee -a "$ZQV_RESULTS/bench.log" >>"$ZQV_RESULTS/tests.log"; }

in_ns() {
	local ns=$1
	shift
	ip netns exec "$ns" "$@"
}

teardown() {
	local d
	pkill -KILL -x iperf3 2>/dev/null
	[ -d /sys/module/zqv_brel ] && rmmod zqv_brel
	for d in br0 phy0-ap0-v100 phy0-ap0-v20 phy0-ap0-v40 up0 vxgw gtk.20 gtk; do
		[ -e "/sys/class/net/$d" ] && ip link del "$d"
	done
	for d in cl1 conc; do
		ip netns del "$d" 2>/dev/null
	done
	sleep 0.5
}

# The namespaces, the access veth ACC to cl1 and the underlay veth up0 to
# conc.
base_setup() {
	local acc=$1
	ip netns add cl1 && ip netns add conc || return 1
	ip -n cl1 link set lo up && ip -n conc link set lo up
	ip link add "$acc" type veth peer name eth0 netns cl1 &&
		ip link add up0 mtu $UNDERLAY_MTU type veth peer name eth0 netns conc mtu $UNDERLAY_MTU ||
		return 1
	ip link set "$acc" up && ip link set up0 up &&
		ip -n cl1 link set eth0 up && ip -n conc link set eth0 up &&
		ip -n cl1 addr add $CL1_IP/24 dev eth0 &&
		ip addr add $GW_IP/24 dev up0 && ip -n conc addr add $CONC_IP/24 dev eth0
}

# The concentrator's end of each encapsulation; SRVDEV names its server
# device.
conc_setup() {
	case $1 in
	vlan)
		SRVDEV=eth0.40
		ip -n conc link add link eth0 name eth0.40 type vlan id 40 ;;
	vxlan)
		SRVDEV=vx100
		ip -n conc link add vx100 type vxlan id 100 local $CONC_IP remote $GW_IP \
			dstport 4789 dev eth0 && ip -n conc link set vx100 mtu 1500 ;;
	softgre)
		SRVDEV=gt0.20
		ip -n conc link add gt0 type gretap local $CONC_IP remote $GW_IP key 20 &&
			ip -n conc link set gt0 mtu 1500 up &&
			ip -n conc link add link gt0 name gt0.20 type vlan id 20 ;;
	esac || return 1
	ip -n conc link set "$SRVDEV" up && ip -n conc addr add $SRV_IP/24 dev "$SRVDEV"
}

acc_name() {
	case $1 in
	vlan) echo phy0-ap0-v40 ;;
	vxlan) echo phy0-ap0-v100 ;;
	softgre) echo phy0-ap0-v20 ;;
	esac
}

module_setup() {
	local encap=$1 acc
	acc=$(acc_name "$encap")
	# tunnel_mtu at the underlay's, as the kernel's tunnel devices run.
	insmod "$ZQV_KO" tunnel_mtu=$UNDERLAY_MTU || return 1
	base_setup "$acc" && conc_setup "$encap" && "$ZQVCTL" eth set up0 || return 1
	case $encap in
	vlan) "$ZQVCTL" tunnel add vlan 40 encap vlan ;;
	vxlan) "$ZQVCTL" tunnel add vlan 100 encap vxlan remote $CONC_IP ;;
	softgre) "$ZQVCTL" tunnel add vlan 20 encap softgre remote $CONC_IP key 20 ;;
	esac
}

# The kernel's way: a bridge of the access veth and a device that puts the
# frames on the same wire format as the module. For SoftGRE's inner tag the
# bridge filters VLANs and tags on the gretap port: a VLAN device on top of
# gretap would have no TSO (gretap offers none to VLANs), so the TCP figures
# would measure software segmentation there rather than the kernel's
# tunnel. BENCH_GRE_VLANDEV=1 measures that variant instead.
kernel_setup() {
	local encap=$1 acc port filter=0
	acc=$(acc_name "$encap")
	base_setup "$acc" && conc_setup "$encap" || return 1
	case $encap in
	vlan)
		port=up0.40
		ip link add link up0 name up0.40 type vlan id 40 ;;
	vxlan)
		port=vxgw
		ip link add vxgw type vxlan id 100 local $GW_IP remote $CONC_IP dstport 4789 \
			dev up0 noudpcsum && ip link set vxgw mtu 1500 ;;
	softgre)
		port=gtk
		ip link add gtk type gretap local $GW_IP remote $CONC_IP key 20 &&
			ip link set gtk mtu 1500 up || return 1
		if [ "${BENCH_GRE_VLANDEV:-0}" = 1 ]; then
			port=gtk.20
			ip link add link gtk name gtk.20 type vlan id 20
		else
			filter=1
		fi ;;
	esac || return 1
	ip link add br0 type bridge vlan_filtering $filter && ip link set br0 up &&
		ip link set "$acc" master br0 && ip link set "$port" master br0 &&
		ip link set "$port" up || return 1
	if [ $filter = 1 ]; then
		bridge vlan add dev "$acc" vid 20 pvid untagged && bridge vlan del dev "$acc" vid 1 &&
			bridge vlan add dev "$port" vid 20 && bridge vlan del dev "$port" vid 1
	fi
}

far_rx() {
	in_ns conc cat "/sys/class/net/$SRVDEV/statistics/rx_packets"
}

# The functions a profile traces: the module's own, and the steps both paths
# share or differ in, from the client's socket to the server's.
TRACE_FUNCS="tcp_sendmsg tcp_write_xmit __tcp_transmit_skb ip_queue_xmit ip_local_out
ip_finish_output2 __dev_queue_xmit validate_xmit_skb dev_hard_start_xmit veth_xmit __netif_rx
net_rx_action process_backlog __netif_receive_skb nf_hook_slow br_handle_frame br_forward
__skb_gso_segment skb_segment tcp_gso_segment __alloc_skb skb_release_data kfree_skb_reason
consume_skb pskb_expand_head skb_checksum csum_partial skb_copy_and_csum_bits
__ip_select_ident vxlan_xmit udp_tunnel_xmit_skb iptunnel_xmit gre_tap_xmit ip_tunnel_xmit
ip_rcv ip_local_deliver udp_rcv __udp4_lib_rcv vxlan_rcv gre_rcv ip_tunnel_rcv
gro_cells_receive napi_gro_receive tcp_v4_rcv tcp_rcv_established tcp_ack tcp_recvmsg
skb_copy_datagram_iter
zqv_ingress_hook zqv_eth_ingress_hook zqv_tunnel_encap zqv_mac_learn zqv_tunnel_get_rt
zqv_deliver_skb zqv_vxlan_src_port"

trace_wanted() {
	[ "$BENCH_TRACE" = "$1:$2:$3" ] || [ "$BENCH_TRACE" = all ]
}

# function_graph over TRACE_FUNCS, set up before the run (patching the
# functions stops the machine for a moment) and recording for one second in
# the middle of it; the summed trace lands in trace.TAG.txt.
trace_start() {
	local tag=$1 t=/sys/kernel/debug/tracing f
	echo 0 >$t/tracing_on
	: >$t/set_ftrace_filter
	for f in $TRACE_FUNCS; do
		echo "$f" >>$t/set_ftrace_filter 2>/dev/null
	done
	echo 65536 >$t/buffer_size_kb
	echo 1 >$t/options/funcgraph-tail
	echo function_graph >$t/current_tracer
	: >$t/trace
	(
		sleep $((BENCH_SECS / 2 + 1))
		echo 1 >$t/tracing_on
		sleep 1
		echo 0 >$t/tracing_on
		cat $t/trace >"/tmp/trace.$tag"
	) &
	TRACE_PID=$!
}

trace_stop() {
	local tag=$1
	local t=/sys/kernel/debug/tracing
	wait "$TRACE_PID"
	echo nop >$t/current_tracer
	: >$t/set_ftrace_filter
	echo 1 >$t/tracing_on
	python3 "$(dirname "${BASH_SOURCE[0]}")/graph-profile.py" "/tmp/trace.$tag" \
		>"$ZQV_RESULTS/trace.$tag.txt" 2>&1
	log "function profile in trace.$tag.txt"
}

# TCP from cl1 to the server: N iperf3 client processes (iperf3 3.12 is
# single-threaded, so one process per stream lets the streams spread over
# the vCPUs), one server each. Prints the sum of the receivers' Mbit/s.
tcp_run() {
	local n=$1 i pids=() sum
	for ((i = 0; i < n; i++)); do
		in_ns conc iperf3 -s -1 -B $SRV_IP -p $((5201 + i)) >/dev/null 2>&1 &
	done
	for ((i = 0; i < n; i++)); do
		for _ in $(seq 50); do
			in_ns conc ss -ltn | grep -q ":$((5201 + i)) " && break
			sleep 0.1
		done
	done
	for ((i = 0; i < n; i++)); do
		in_ns cl1 timeout $((BENCH_SECS + 20)) iperf3 -c $SRV_IP -p $((5201 + i)) \
			-t "$BENCH_SECS" -J >"/tmp/iperf.$i.json" 2>&1 &
		pids+=($!)
	done
	wait "${pids[@]}"
	sum=0
	for ((i = 0; i < n; i++)); do
		sum=$(python3 -c '
import json, sys
try:
    print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6)
except Exception:
    print("nan")' "/tmp/iperf.$i.json" | awk -v s="$sum" '{ print s + $1 }')
	done
	wait
	echo "$sum"
}

# 64-byte frames (60 without the FCS) from pktgen on cl1's end of the access
# veth, counted by the server device's rx counter over pktgen's own send
# time. Prints frames/s.
pps_run() {
	local d=/proc/net/pktgen/eth0 c before after usec
	in_ns cl1 bash -c "
		echo rem_device_all >/proc/net/pktgen/kpktgend_0
		echo add_device eth0 >/proc/net/pktgen/kpktgend_0" || return 1
	for c in "count $BENCH_FRAMES" "clone_skb 0" "pkt_size 60" "delay 0" \
		"dst $SRV_IP" "src_min $CL1_IP" "src_max $CL1_IP" "dst_mac $PG_DST_MAC" \
		"udp_src_min 9" "udp_src_max 9" "udp_dst_min 9" "udp_dst_max 9"; do
		in_ns cl1 bash -c "echo '$c' >$d" || log "pktgen: '$c' refused"
	done
	before=$(far_rx)
	in_ns cl1 bash -c 'echo start >/proc/net/pktgen/pgctrl'
	sleep 1
	after=$(far_rx)
	in_ns cl1 cat $d >>"$ZQV_RESULTS/pktgen.log"
	usec=$(in_ns cl1 sed -n 's/^Result: OK: \([0-9]*\)(.*/\1/p' $d)
	in_ns cl1 bash -c 'echo rem_device_all >/proc/net/pktgen/kpktgend_0'
	if [ -z "$usec" ] || [ "$usec" = 0 ]; then
		echo nan
		return
	fi
	awk -v a="$before" -v b="$after" -v u="$usec" 'BEGIN { printf "%.0f\n", (b - a) * 1e6 / u }'
}

measure() {
	local encap=$1 impl=$2 metric=$3 round=$4 v tag=$1.$2.$3.$CPUS
	trace_wanted "$encap" "$impl" "$metric" && [ "$round" = 1 ] && trace_start "$tag"
	case $metric in
	tcp1) v=$(tcp_run 1) ;;
	tcp4) v=$(tcp_run 4) ;;
	pps64) v=$(pps_run) ;;
	esac
	trace_wanted "$encap" "$impl" "$metric" && [ "$round" = 1 ] && trace_stop "$tag"
	printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$CPUS" "$encap" "$impl" "$metric" "$round" "$v" >>"$OUT"
	log "$CPUS cpu $encap $impl $metric round $round: $v"
}

run_all() {
	local round encap impl metric
	for round in $(seq "$BENCH_ROUNDS"); do
		for encap in $BENCH_CASES; do
			# Alternating the order spreads slow phases of the host over
			# both paths.
			for impl in $BENCH_IMPLS; do
				teardown
				if ! "${impl}_setup" "$encap"; then
					log "$encap $impl: setup failed"
					continue
				fi
				in_ns cl1 ping -q -c 2 -i 0.2 -w 5 $SRV_IP >/dev/null ||
					log "$encap $impl: no ping through"
				for metric in $BENCH_METRICS; do
					measure "$encap" "$impl" "$metric" "$round"
				done
			done
		done
	done
	teardown
}

# Sourced by an experiment, it only defines the steps.
[ "${BASH_SOURCE[0]}" = "$0" ] && run_all
