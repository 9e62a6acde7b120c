#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Guest side of scripts/kernel-bench: the module's VLAN-mode, VXLAN and
# SoftGRE paths against the kernel's own bridge doing the same job, on one
# veth topology. One line per measurement into $ZQV_RESULTS/bench.tsv:
#   cpus  encap  impl  metric  round  value
# Metrics (frames counted where they arrive, over pktgen's own send time):
#   tcp1, tcp4     TCP with 1 or 4 streams, Mbit/s at the receiver
#   ppsS           S-byte frames (with the FCS) from one pktgen thread on
#                  cl1, frames/s at the server device (pps64, pps1400)
#   ppsSfN         the same from N pktgen threads, one per vCPU, each its
#                  own flow (source MAC, IP and port); skipped past the
#                  guest's vCPU count
#   floodN         broadcasts from the concentrator's server device to a
#                  VLAN of N access interfaces, broadcast frames/s (each
#                  one N copies)
#   decapV         with tunnels for all of VLANs 1-4094 (GRE key = VLAN,
#                  VNI = 10000 + VLAN), frames from the concentrator for VLAN V's client,
#                  frames/s at the client (decap1, decap4094)
#
#   cl1                    init_net (gateway)                 conc
#   | eth0 198.51.100.11 ---| ACC                    |        |                       |
#   |  (iperf3 client,     |  module: zqv_brel       |        |  SRVDEV 198.51.100.1  |
#   |   pktgen)            |  kernel: br0 + TUNDEV   |        |  (iperf3 server)      |
#   |                      | up0 192.0.2.1 ----------|--------| eth0 192.0.2.2        |
#
# floodN adds access interfaces wlanI-vX to eth1..eth(N-1) of cl1. decapV
# has its own topology: access interfaces phy0-ap0-vV to cl1's vV for every
# V measured, and a sender per V on the concentrator (eth0.V, vxlan vxV or
# gretap gkV); the kernel's side is a VLAN-filtering bridge whose tunnel
# port maps VLAN to VNI or key (vlan_tunnel on a vxlan or gretap device in
# external mode), or that takes up0 itself with every VLAN in VLAN mode.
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
BENCH_METRICS=${BENCH_METRICS:-tcp1 tcp4 pps64 pps64f2 pps64f4 pps1400 flood4 decap1 decap4094}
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
# Broadcasts and decapsulated frames go to an address of no one's subnet, so
# that the receiving namespaces drop them at the first route lookup.
PG_SINK_IP=203.0.113.1
# All VLANs of decapV get a tunnel.
DECAP_VLANS_MAX=4094
# A VXLAN tunnel's VNI is no VLAN id, so that the module finds it by key,
# not by the VLAN the VNI would name.
DECAP_VNI_BASE=10000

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
	for d in /sys/class/net/{br0,vxgw,gtk.20,gtk,up0,phy*,wlan*}; do
		[ -e "$d" ] && ip link del "${d##*/}"
	done
	for d in cl1 conc; do
		ip netns del "$d" 2>/dev/null
	done
	sleep 0.5
}

# The namespaces and the underlay veth up0 to conc.
underlay_setup() {
	ip netns add cl1 && ip netns add conc || return 1
	ip -n cl1 link set lo up && ip -n conc link set lo up
	ip link add up0 mtu $UNDERLAY_MTU type veth peer name eth0 netns conc mtu $UNDERLAY_MTU &&
		ip link set up0 up && ip -n conc link set eth0 up &&
		ip addr add $GW_IP/24 dev up0 && ip -n conc addr add $CONC_IP/24 dev eth0
}

# access_add ACC PEER: an access veth ACC to PEER in cl1.
access_add() {
	ip link add "$1" type veth peer name "$2" netns cl1 &&
		ip link set "$1" up && ip -n cl1 link set "$2" up
}

# The topology above, with the access veth ACC to cl1's eth0.
base_setup() {
	underlay_setup && access_add "$1" eth0 && ip -n cl1 addr add $CL1_IP/24 dev eth0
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

acc_vlan() {
	case $1 in
	vlan) echo 40 ;;
	vxlan) echo 100 ;;
	softgre) echo 20 ;;
	esac
}

acc_name() {
	echo "phy0-ap0-v$(acc_vlan "$1")"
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

# bridge_access ACC [VID]: ACC a port of br0, untagged in VLAN VID when the
# bridge filters VLANs.
bridge_access() {
	ip link set "$1" master br0 || return 1
	if [ -n "$2" ] && [ "$2" != 1 ]; then
		bridge vlan add dev "$1" vid "$2" pvid untagged && bridge vlan del dev "$1" vid 1
	fi
}

# The kernel's way: a bridge of the access veth and a device that puts the
# frames on the same wire format as the module. For SoftGRE's inner tag the
# bridge filters VLANs and tags on the gretap port: a VLAN device on top of
# gretap would have no TSO (gretap offers none to VLANs), so the TCP figures
# would measure software segmentation there rather than the kernel's
# tunnel. BENCH_GRE_VLANDEV=1 measures that variant instead. KERNEL_VID is
# the access ports' VLAN on a filtering bridge, empty on the others.
kernel_setup() {
	local encap=$1 acc port filter=0
	acc=$(acc_name "$encap")
	KERNEL_VID=""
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
			filter=1 KERNEL_VID=20
		fi ;;
	esac || return 1
	ip link add br0 type bridge vlan_filtering $filter && ip link set br0 up &&
		bridge_access "$acc" "$KERNEL_VID" && ip link set "$port" master br0 &&
		ip link set "$port" up || return 1
	if [ $filter = 1 ]; then
		bridge vlan add dev "$port" vid 20 && bridge vlan del dev "$port" vid 1
	fi
}

# flood_setup IMPL ENCAP N: IMPL's topology with N access interfaces in the
# VLAN, to cl1's eth0 to eth(N-1). The module hooks the new ones as they
# appear.
flood_setup() {
	local impl=$1 encap=$2 n=$3 i acc
	"${impl}_setup" "$encap" || return 1
	for ((i = 1; i < n; i++)); do
		acc=wlan$i-v$(acc_vlan "$encap")
		access_add "$acc" "eth$i" || return 1
		if [ "$impl" = kernel ]; then
			bridge_access "$acc" "$KERNEL_VID" || return 1
		fi
	done
}

# The concentrator's sender of frames for VLAN V of decapV.
decap_dev() {
	case $1 in
	vlan) echo "eth0.$2" ;;
	vxlan) echo "vx$2" ;;
	softgre) echo "gk$2" ;;
	esac
}

decap_conc_add() {
	local encap=$1 v=$2 dev
	dev=$(decap_dev "$encap" "$v")
	case $encap in
	vlan) ip -n conc link add link eth0 name "$dev" type vlan id "$v" ;;
	vxlan)
		ip -n conc link add "$dev" type vxlan id $((DECAP_VNI_BASE + v)) local $CONC_IP remote $GW_IP \
			dstport 4789 dev eth0 ;;
	softgre) ip -n conc link add "$dev" type gretap local $CONC_IP remote $GW_IP key "$v" ;;
	esac || return 1
	ip -n conc link set "$dev" up
}

# One tunnel per VLAN, in VLAN order, the GRE key the VLAN's, the VNI
# DECAP_VNI_BASE above it.
module_decap() {
	local encap=$1 v f=/tmp/decap.batch
	"$ZQVCTL" eth set up0 || return 1
	for ((v = 1; v <= DECAP_VLANS_MAX; v++)); do
		if [ "$encap" = vlan ]; then
			echo "tunnel add vlan $v encap vlan"
		elif [ "$encap" = vxlan ]; then
			echo "tunnel add vlan $v encap vxlan remote $CONC_IP key $((DECAP_VNI_BASE + v))"
		else
			echo "tunnel add vlan $v encap $encap remote $CONC_IP key $v"
		fi
	done >$f
	"$ZQVCTL" -batch $f || return 1
	[ "$("$ZQVCTL" tunnel show | wc -l)" = $DECAP_VLANS_MAX ] || {
		log "module has $("$ZQVCTL" tunnel show | wc -l) tunnels"
		return 1
	}
}

# The kernel's way to many VLANs on one tunnel: a VLAN-filtering bridge
# whose tunnel port in external mode maps each VLAN to its VNI or key
# (vlan_tunnel), or in VLAN mode up0 on the bridge with every VLAN. The
# bridge floods nothing to the tunnel port: the mapping gives it no remote,
# and a gretap sends such a frame to 0.0.0.0, that is back to itself, where
# the bridge learns its source MAC on the tunnel port.
kernel_decap() {
	local encap=$1 port=up0 v
	shift
	ip link add br0 type bridge vlan_filtering 1 && ip link set br0 up || return 1
	case $encap in
	vxlan)
		port=vxgw
		ip link add vxgw type vxlan dstport 4789 external local $GW_IP dev up0 ;;
	softgre)
		port=gtk
		ip link add gtk type gretap external ;;
	esac || return 1
	ip link set $port master br0 && ip link set $port up &&
		bridge vlan add dev $port vid 1-$DECAP_VLANS_MAX || return 1
	if [ $port != up0 ]; then
		local base=0
		[ "$encap" = vxlan ] && base=$DECAP_VNI_BASE
		bridge link set dev $port vlan_tunnel on flood off mcast_flood off bcast_flood off &&
			bridge vlan add dev $port vid 1-$DECAP_VLANS_MAX \
				tunnel_info id $((base + 1))-$((base + DECAP_VLANS_MAX)) || return 1
	fi
	for v; do
		bridge_access "phy0-ap0-v$v" "$v" || return 1
	done
}

# decap_setup IMPL ENCAP: the tunnels of every VLAN, and for each V of
# DECAP_VLANS an access interface phy0-ap0-vV to cl1's vV, and its sender
# on the concentrator.
decap_setup() {
	local impl=$1 encap=$2 v
	if [ "$impl" = module ]; then
		insmod "$ZQV_KO" tunnel_mtu=$UNDERLAY_MTU || return 1
	fi
	underlay_setup || return 1
	for v in $DECAP_VLANS; do
		access_add "phy0-ap0-v$v" "v$v" && decap_conc_add "$encap" "$v" || return 1
	done
	# shellcheck disable=SC2086
	"${impl}_decap" "$encap" $DECAP_VLANS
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
br_flood br_handle_ingress_vlan_tunnel
zqv_ingress_hook zqv_eth_ingress_hook zqv_tunnel_encap zqv_mac_learn zqv_tunnel_get_rt
zqv_deliver_skb zqv_flood_to_wlan zqv_vxlan_src_port"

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

# pktgen in namespace NS. pg_reset NS empties every thread.
pg_reset() {
	# shellcheck disable=SC2016
	in_ns "$1" bash -c 'for t in /proc/net/pktgen/kpktgend_*; do echo rem_device_all >$t; done'
}

# pg_add NS THREAD DEV [SETTING...]: DEV (dev@N for a second thread on the
# same device) on pktgen thread THREAD, which runs on that vCPU, sending
# BENCH_FRAMES frames unless a SETTING says otherwise.
pg_add() {
	local ns=$1 thr=$2 dev=$3 c cmds
	shift 3
	cmds="echo 'add_device $dev' >/proc/net/pktgen/kpktgend_$thr || exit 1"
	for c in "count $BENCH_FRAMES" "clone_skb 0" "delay 0" "$@"; do
		cmds+=$'\n'"echo '$c' >'/proc/net/pktgen/$dev' || echo \"pktgen: '$c' refused\""
	done
	in_ns "$ns" bash -c "$cmds" >>"$ZQV_RESULTS/pktgen.log" 2>&1
}

# Runs every device of NS's threads to the end.
pg_start() {
	in_ns "$1" bash -c 'echo start >/proc/net/pktgen/pgctrl'
}

# The longest send time of NS's devices in microseconds, after the last
# pg_start; their reports go to pktgen.log.
pg_usec() {
	# shellcheck disable=SC2016
	in_ns "$1" bash -c 'cd /proc/net/pktgen || exit 1
		for f in *; do
			case $f in kpktgend_* | pgctrl) continue ;; esac
			cat "$f" >>"$0"
			sed -n "s/^Result: OK: \([0-9]*\)(.*/\1/p" "$f"
		done' "$ZQV_RESULTS/pktgen.log" | sort -n | tail -n 1
}

# rate BEFORE AFTER USEC [DIV]: counted frames per second (divided by DIV).
rate() {
	if [ -z "$3" ] || [ "$3" = 0 ]; then
		echo nan
		return
	fi
	awk -v a="$1" -v b="$2" -v u="$3" -v d="${4:-1}" 'BEGIN { printf "%.0f\n", (b - a) * 1e6 / u / d }'
}

# Frames that reached cl1's devices DEV..., summed.
cl1_rx() {
	local d files=()
	for d; do
		files+=("/sys/class/net/$d/statistics/rx_packets")
	done
	in_ns cl1 cat "${files[@]}" | awk '{ s += $1 } END { print s + 0 }'
}

# pps_run SIZE N: SIZE-byte frames (SIZE - 4 without the FCS) from N pktgen
# threads on cl1's end of the access veth, one per vCPU, counted by the
# server device's rx counter over the longest thread's send time. Thread 0
# sends as cl1; each other thread is a client of its own: source MAC, IP
# and UDP port. Veth hands a frame to the receiving side on the sender's
# vCPU, so each flow stays on its thread's vCPU through both gateways.
# Prints frames/s.
pps_run() {
	local size=$1 n=$2 i flow before after usec
	pg_reset cl1
	for ((i = 0; i < n; i++)); do
		if ((i == 0)); then
			flow=("src_min $CL1_IP" "src_max $CL1_IP" "udp_src_min 9" "udp_src_max 9")
		else
			flow=("src_mac $(printf '02:00:00:00:10:%02x' $i)"
				"src_min 198.51.100.$((20 + i))" "src_max 198.51.100.$((20 + i))"
				"udp_src_min $((1000 + i))" "udp_src_max $((1000 + i))")
		fi
		pg_add cl1 $i "eth0@$i" "pkt_size $((size - 4))" "dst $SRV_IP" "dst_mac $PG_DST_MAC" \
			"udp_dst_min 9" "udp_dst_max 9" "${flow[@]}" || return 1
	done
	before=$(far_rx)
	pg_start cl1
	sleep 1
	after=$(far_rx)
	usec=$(pg_usec cl1)
	pg_reset cl1
	rate "$before" "$after" "$usec"
}

# flood_run N: broadcasts from the concentrator's server device (the VLAN's
# tag, VNI or key and inner tag as for the server's traffic) to the N access
# interfaces of flood_setup. Prints broadcast frames/s: the copies that
# reached cl1, over N.
flood_run() {
	local n=$1 i devs=() before after usec
	for ((i = 0; i < n; i++)); do
		devs+=("eth$i")
	done
	pg_reset conc
	pg_add conc 0 "$SRVDEV" "pkt_size 60" "dst $PG_SINK_IP" "dst_mac ff:ff:ff:ff:ff:ff" \
		"udp_src_min 9" "udp_src_max 9" "udp_dst_min 9" "udp_dst_max 9" || return 1
	before=$(cl1_rx "${devs[@]}")
	pg_start conc
	sleep 1
	after=$(cl1_rx "${devs[@]}")
	usec=$(pg_usec conc)
	pg_reset conc
	rate "$before" "$after" "$usec" "$n"
}

# A few frames from each decap client, for both bridges to learn its MAC in
# its VLAN. They go to the access port's own address, where the kernel's
# bridge ends them.
decap_learn() {
	local v
	pg_reset cl1
	for v in $DECAP_VLANS; do
		pg_add cl1 0 "v$v" "count 3" "pkt_size 60" "dst $PG_SINK_IP" \
			"dst_mac $(cat "/sys/class/net/phy0-ap0-v$v/address")" || return 1
	done
	pg_start cl1
	pg_reset cl1
}

# decap_run ENCAP V: 64-byte frames from the concentrator's sender for VLAN
# V to its client's MAC, counted at the client. Prints frames/s.
decap_run() {
	local encap=$1 v=$2 mac before after usec
	decap_learn || return 1
	mac=$(in_ns cl1 cat "/sys/class/net/v$v/address")
	pg_reset conc
	pg_add conc 0 "$(decap_dev "$encap" "$v")" "pkt_size 60" "dst $PG_SINK_IP" "dst_mac $mac" \
		"udp_src_min 9" "udp_src_max 9" "udp_dst_min 9" "udp_dst_max 9" || return 1
	before=$(cl1_rx "v$v")
	pg_start conc
	sleep 1
	after=$(cl1_rx "v$v")
	usec=$(pg_usec conc)
	pg_reset conc
	[ "$after" != "$before" ] || log "decap$v: no frame reached the client"
	rate "$before" "$after" "$usec"
}

# The setup a metric runs in: std, floodN or decap.
metric_kind() {
	case $1 in
	flood*) echo "$1" ;;
	decap*) echo decap ;;
	*) echo std ;;
	esac
}

# metric_value ENCAP METRIC: one measurement; prints its value.
metric_value() {
	local encap=$1 m=$2
	case $m in
	tcp1) tcp_run 1 ;;
	tcp4) tcp_run 4 ;;
	flood*) flood_run "${m#flood}" ;;
	decap*) decap_run "$encap" "${m#decap}" ;;
	*)
		[[ $m =~ ^pps([0-9]+)(f([0-9]+))?$ ]] || return 1
		pps_run "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]:-1}" ;;
	esac
}

# Which of BENCH_METRICS this guest can run; the others are logged once.
# DECAP_VLANS holds the VLANs of the decapV metrics.
select_metrics() {
	local m
	RUN_METRICS="" DECAP_VLANS=""
	for m in $BENCH_METRICS; do
		case $m in
		tcp1 | tcp4 | flood[1-9] | flood[1-9][0-9]) ;;
		decap*)
			if ! [[ ${m#decap} =~ ^[1-9][0-9]*$ ]] || [ "${m#decap}" -gt $DECAP_VLANS_MAX ]; then
				log "metric $m: VLAN not in 1-$DECAP_VLANS_MAX"
				continue
			fi
			DECAP_VLANS+=" ${m#decap}" ;;
		*)
			if ! [[ $m =~ ^pps([0-9]+)(f([0-9]+))?$ ]] || [ "${BASH_REMATCH[1]}" -lt 64 ] ||
				[ "${BASH_REMATCH[1]}" -gt 1500 ]; then
				log "metric $m: unknown"
				continue
			fi
			if [ "${BASH_REMATCH[3]:-1}" -gt "$(nproc)" ]; then
				log "metric $m: skipped, more flows than the guest's $(nproc) vCPU(s)"
				continue
			fi ;;
		esac
		RUN_METRICS+=" $m"
	done
}

measure() {
	local encap=$1 impl=$2 metric=$3 round=$4 v tag=$1.$2.$3.$CPUS
	trace_wanted "$encap" "$impl" "$metric" && [ "$round" = 1 ] && trace_start "$tag"
	v=$(metric_value "$encap" "$metric") || v=nan
	trace_wanted "$encap" "$impl" "$metric" && [ "$round" = 1 ] && trace_stop "$tag"
	printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$CPUS" "$encap" "$impl" "$metric" "$round" "$v" >>"$OUT"
	log "$CPUS cpu $encap $impl $metric round $round: $v"
}

# run_impl ENCAP IMPL LABEL ROUND: every metric on IMPL (module or kernel),
# one setup per kind of metric, recorded as LABEL.
run_impl() {
	local encap=$1 impl=$2 label=$3 round=$4 kinds="" kind metric
	for metric in $RUN_METRICS; do
		kind=$(metric_kind "$metric")
		[[ " $kinds " == *" $kind "* ]] || kinds+=" $kind"
	done
	for kind in $kinds; do
		teardown
		case $kind in
		std) "${impl}_setup" "$encap" ;;
		flood*) flood_setup "$impl" "$encap" "${kind#flood}" ;;
		decap) decap_setup "$impl" "$encap" ;;
		esac || {
			log "$encap $label $kind: setup failed"
			continue
		}
		if [ "$kind" != decap ]; then
			in_ns cl1 ping -q -c 2 -i 0.2 -w 5 $SRV_IP >/dev/null ||
				log "$encap $label: no ping through"
		fi
		for metric in $RUN_METRICS; do
			[ "$(metric_kind "$metric")" = "$kind" ] && measure "$encap" "$label" "$metric" "$round"
		done
	done
}

run_all() {
	local round encap impl
	select_metrics
	for round in $(seq "$BENCH_ROUNDS"); do
		for encap in $BENCH_CASES; do
			# Alternating the order spreads slow phases of the host over
			# both paths.
			for impl in $BENCH_IMPLS; do
				run_impl "$encap" "$impl" "$impl" "$round"
			done
		done
	done
	teardown
}

# Sourced by an experiment, it only defines the steps.
[ "${BASH_SOURCE[0]}" = "$0" ] && run_all
