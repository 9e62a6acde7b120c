#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A TSO client at 1500-byte MTUs everywhere: its GSO frames are cut so that
# every outer packet fits the upstream link, none is dropped there, and TCP
# keeps its speed. Frames the gateway passes on carry no receive timestamp,
# which an fq qdisc would take for a departure time beyond its horizon.
#
#   cl1                      init_net (gateway)               conc
#   +----------------+       +-----------------------+        +--------------------------+
#   | eth0 (TSO on)  |-------| phy0-ap0[-vVLAN]      |        | vx100 / gt0[.VLAN] /     |
#   | 198.51.100.11  |       |  zqv_brel vlan VLAN   | tunnel |  eth0.VLAN 198.51.100.1  |
#   | MTU 1500       |       |  encap ... ===========|========|==                        |
#   +----------------+       | up0 192.0.2.1 (1500) -|--------| eth0 192.0.2.2 (1500)    |
#                            +-----------------------+        +--------------------------+

ALL_TESTS="tso_tcp fwd_tstamp"

source "$(dirname "$0")/lib.sh"

TSO_SECS=5

# tso_setup ENCAP VLAN KEY: the tunnel and the host behind it, MTU 1500 on
# every link and tunnel device.
tso_setup() {
	local encap=$1 vlan=$2 key=$3 keyarg=() tun=() srvdev acc=phy0-ap0
	[ "$key" = 0 ] || keyarg=(key "$key")
	[ "$encap" = vlan ] || tun=(remote "$CONC_IP" "${keyarg[@]}")
	[ "$vlan" = 0 ] || acc=phy0-ap0-v$vlan
	gw_load && upstream_add 1500 || return 1
	case $encap in
	vxlan)
		srvdev=vx100
		ip -n conc link add vx100 type vxlan id "$vlan" local "$CONC_IP" remote "$GW_IP" \
			dstport 4789 && ip -n conc link set vx100 mtu 1500 up || return 1
		;;
	softgre)
		# gt0 would otherwise lower the host's path MTU to cl1, by the
		# inner DF bit, to what an untagged frame fits in (1462); the host
		# would then offer cl1 a smaller MSS, and its segments would fit.
		srvdev=gt0
		ip -n conc link add gt0 type gretap local "$CONC_IP" remote "$GW_IP" "${keyarg[@]}" \
			nopmtudisc ignore-df &&
			ip -n conc link set gt0 mtu 1500 up || return 1
		if [ "$vlan" != 0 ]; then
			srvdev=gt0.$vlan
			ip -n conc link add link gt0 name "$srvdev" type vlan id "$vlan" &&
				ip -n conc link set "$srvdev" up || return 1
		fi
		;;
	vlan)
		srvdev=eth0
		if [ "$vlan" != 0 ]; then
			srvdev=eth0.$vlan
			ip -n conc link add link eth0 name "$srvdev" type vlan id "$vlan" &&
				ip -n conc link set "$srvdev" up || return 1
		fi
		;;
	esac
	ip -n conc addr add "$SRV_IP/24" dev "$srvdev" &&
		zq tunnel add vlan "$vlan" encap "$encap" "${tun[@]}" &&
		client_add cl1 "$acc" "$CL1_IP" 1500
}

# A counter of the gateway's own interface IF.
gw_stat() {
	cat "/sys/class/net/$1/statistics/$2"
}

# tcp_run: iperf3 from cl1 to the host for TSO_SECS seconds; prints
# "RETRANSMITS MBIT_PER_S" of the sender, from its JSON report. Both ends
# stay on CPU 0: a sender that moves between vCPUs leaves its frames in two
# backlogs, drained out of order, and the receiver's duplicate SACKs then
# count as retransmits of the sender.
tcp_run() {
	local pid out
	ip netns exec conc taskset -c 0 iperf3 -s -1 -B "$SRV_IP" >/dev/null 2>&1 &
	pid=$!
	ZQV_PIDS+=("$pid")
	for _ in $(seq 50); do
		in_ns conc ss -ltn 2>/dev/null | grep -q ":5201 " && break
		sleep 0.1
	done
	out=$(in_ns cl1 timeout $((TSO_SECS + 30)) taskset -c 0 iperf3 -c "$SRV_IP" -t "$TSO_SECS" -J 2>&1)
	wait "$pid" 2>/dev/null
	python3 -c '
import json, sys
r = json.loads(sys.stdin.read())["end"]
print(r["sum_sent"]["retransmits"], "%.1f" % (r["sum_received"]["bits_per_second"] / 1e6))' <<<"$out" ||
		{ echo "iperf3: $out" >&2; return 1; }
}

# A TCP counter of namespace NS, GROUP:NAME as /proc/net/snmp and
# /proc/net/netstat name it (Tcp:RetransSegs, TcpExt:TCPDSACKRecvSegs).
tcp_mib() {
	local ns=$1 group=${2%%:*} field=${2#*:}
	in_ns "$ns" cat /proc/net/snmp /proc/net/netstat | awk -v g="$group:" -v f="$field" '
		$1 == g && !h { for (i = 2; i <= NF; i++) if ($i == f) c = i; h = 1; next }
		$1 == g && h { print $c + 0; exit }'
}

# Encapsulation, VLAN, key, and what the case is.
TSO_CASES=(
	"vxlan|100|0|VXLAN"
	"softgre|0|0|SoftGRE plain"
	"softgre|20|20|SoftGRE keyed, inner tag"
)

# Retransmits that the receiver did not report back as duplicates (DSACK)
# are segments the path lost. Segments that did not fit the link were lost
# at every GSO frame: hundreds in a run. Without loss the count stays near
# zero: a handful at most, as when the first window meets a cold neighbour
# entry. Retransmits as such are no measure under TCG, where a vCPU stalled
# past the 200 ms retransmission timer resends a whole window that the
# receiver already has.
TSO_MAX_LOST=10

tso_tcp() {
	local c encap vlan key what tso drops0 drops1 res retr mbit resent dup lost
	for c in "${TSO_CASES[@]}"; do
		IFS='|' read -r encap vlan key what <<<"$c"
		RET=0
		tso_setup "$encap" "$vlan" "$key"
		check_err $? "setup failed"
		tso=$(in_ns cl1 ethtool -k eth0 | sed -n 's/^tcp-segmentation-offload: //p')
		[ "$tso" = on ]
		check_err $? "cl1's veth does not hand over TSO frames ($tso)"
		drops0=$(gw_stat up0 tx_dropped)
		res=$(tcp_run)
		check_err $? "iperf3 cl1 -> server failed"
		drops1=$(gw_stat up0 tx_dropped)
		read -r retr mbit <<<"$res"
		resent=$(tcp_mib cl1 Tcp:RetransSegs) dup=$(tcp_mib cl1 TcpExt:TCPDSACKRecvSegs)
		lost=$((resent > dup ? resent - dup : 0))
		echo "$what: $mbit Mbit/s, $retr retransmits ($lost not duplicates)," \
			"$((drops1 - drops0)) tx drops on up0"
		[ "$drops1" = "$drops0" ]
		check_err $? "$((drops1 - drops0)) packets dropped on up0 ($mbit Mbit/s, $retr retransmits)"
		[ "$lost" -le "$TSO_MAX_LOST" ]
		check_err $? "$lost segments lost, $retr retransmits ($mbit Mbit/s)"
		log_test "tso: $what at 1500-byte MTUs: $mbit Mbit/s, $lost lost, no upstream drop"
		zqv_cleanup
	done
}

# Frames the root qdisc of the gateway's interface IF dropped.
qdisc_drops() {
	tc -s qdisc show dev "$1" root | sed -n 's/.*(dropped \([0-9]*\),.*/\1/p'
}

# Encapsulation, VLAN, key: each carries ping both ways and a broadcast
# from the host.
TSTAMP_CASES=(
	"vlan|40|0"
	"vxlan|100|0"
	"softgre|20|20"
)

# With receive timestamps on (any socket that asks, here a UDP socket with
# SO_TIMESTAMP), every frame comes in stamped with the wall clock, which fq
# reads as a departure time decades ahead: a frame passed on with its stamp
# is dropped beyond fq's horizon (10 s, horizon_drop by default).
fwd_tstamp() {
	local c encap vlan key acc out ok up acc_drops name
	for c in "${TSTAMP_CASES[@]}"; do
		IFS='|' read -r encap vlan key <<<"$c"
		RET=0
		name="tso: $encap: forwarded frames carry no receive timestamp (fq: no drop)"
		acc=phy0-ap0-v$vlan
		tso_setup "$encap" "$vlan" "$key"
		check_err $? "setup failed"
		bg python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_TIMESTAMP, 1)
time.sleep(120)'
		# The kernel turns the stamping on from a work item.
		sleep 1
		out=$({ tc qdisc add dev up0 root fq && tc qdisc add dev "$acc" root fq; } 2>&1)
		ok=$?
		# A kernel without qdiscs (the debug build's) or without fq.
		if [ "$ok" != 0 ] && grep -qiE 'not supported|unknown' <<<"$out"; then
			log_test_skip "$name" "no fq qdisc: $out"
			zqv_cleanup
			continue
		fi
		check_err $ok "fq qdiscs could not be added: $out"
		in_ns cl1 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
		ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns conc "$CL1_IP" >/dev/null
		ok=$?
		out=$(in_ns conc ping -n -b -c 3 -i 0.3 -w 5 198.51.100.255 2>&1)
		up=$(qdisc_drops up0) acc_drops=$(qdisc_drops "$acc")
		[ "$up" = 0 ] && [ "$acc_drops" = 0 ]
		check_err $? "fq dropped $up frames on up0, $acc_drops on $acc"
		check_err $ok "ping failed"
		grep -q "from $CL1_IP" <<<"$out"
		check_err $? "broadcast from the host not answered by cl1"
		log_test "$name"
		zqv_cleanup
	done
}

run_tests "$@"
