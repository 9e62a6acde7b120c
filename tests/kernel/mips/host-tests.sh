#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The MIPS suite's tests, run by run.sh inside the concentrator's network
# namespace: the guest (the gateway) is driven over its command channel,
# the client namespace $ZQV_CL sits on its access port, and this namespace
# is the concentrator on its upstream port.
#
#   client ($ZQV_CL)         guest (Malta, zqv_brel)          concentrator (here)
#   zt1 198.51.100.11 -------- acc0 -> phy0-ap0[-vN]
#                              up0 192.0.2.1 --------------- zt0 192.0.2.2
#                                                             vx100 (kernel vxlan) or
#                                                             gt0 (gre_peer.py) 198.51.100.1
#
# Environment: ZQV_CL, ZQV_CTL_PORT, ZQV_WORK (scratch directory),
# ZQV_FILTERS (space-separated globs over the test names, empty: all).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

GW_IP=192.0.2.1
CONC_IP=192.0.2.2
SRV_IP=198.51.100.1
CL_IP=198.51.100.11
work=$ZQV_WORK
cmd_timeout=180
FAILS=0
PASSES=0

# gw SCRIPT: runs SCRIPT in the guest's shell; its output on stdout, its
# exit code returned. A guest that stops answering ends the suite: the
# channel's framing would be lost.
gw() {
	local line
	printf '%s\n' "$(printf '%s\n' "$*" | base64 -w0)" >&3
	while IFS= read -r -t "$cmd_timeout" line <&3; do
		case $line in
		"@@ZQV-RC "*) return "${line#@@ZQV-RC }" ;;
		esac
		printf '%s\n' "$line"
	done
	echo "host-tests: the guest did not answer within ${cmd_timeout}s: $*" >&2
	printf "TEST: %-60s  [FAIL]\n" "guest: answers its command channel"
	exit 3
}

in_cl() { ip netns exec "$ZQV_CL" "$@"; }

RET=0
MSGS=()
check_err() {
	if [ "$1" -ne 0 ]; then
		RET=1
		MSGS+=("$2")
	fi
}

log_test() {
	local m
	if [ "$RET" = 0 ]; then
		printf "TEST: %-60s  [ OK ]\n" "$1"
		PASSES=$((PASSES + 1))
	else
		printf "TEST: %-60s  [FAIL]\n" "$1"
		for m in "${MSGS[@]}"; do printf '\t%s\n' "$m"; done
		FAILS=$((FAILS + 1))
	fi
	RET=0
	MSGS=()
}

wanted() {
	local f
	[ -z "${ZQV_FILTERS:-}" ] && return 0
	for f in $ZQV_FILTERS; do
		# shellcheck disable=SC2053
		[[ $1 == $f ]] && return 0
	done
	return 1
}

# ping_from NS DST [ARGS]: three echoes that must all come back; NS is
# "cl" or "conc".
ping_from() {
	local ns=$1 dst=$2 out rc
	shift 2
	if [ "$ns" = cl ]; then
		out=$(in_cl ping -q -n -c 3 -i 0.2 -w 15 "$@" "$dst" 2>&1)
	else
		out=$(ping -q -n -c 3 -i 0.2 -w 15 "$@" "$dst" 2>&1)
	fi
	rc=$?
	[ $rc = 0 ] || MSGS+=("ping $* $dst from $ns: $(grep -E 'transmitted|rror|unreach' <<<"$out" | tr '\n' ' ')")
	return $rc
}

# ip_mib NS NAME: an Ip: counter of /proc/net/snmp in "cl", "conc" or "gw".
ip_mib() {
	local snmp
	case $1 in
	cl) snmp=$(in_cl cat /proc/net/snmp) ;;
	conc) snmp=$(cat /proc/net/snmp) ;;
	gw) snmp=$(gw cat /proc/net/snmp) ;;
	esac
	awk -v n="$2" '$1 == "Ip:" && !h { for (i = 2; i <= NF; i++) c[i] = $i; h = 1; next }
		$1 == "Ip:" { for (i = 2; i <= NF; i++) if (c[i] == n) print $i }' <<<"$snmp"
}

status_val() { gw zqvctl status | sed -n "s/^$1: //p"; }

# What the guest's kernel has said since the last call that reads as a
# kernel report; all it said goes on to dmesg.log.
# shellcheck source=../reports.sh
source "$here/../reports.sh"
new_reports() {
	gw 'dmesg -c' | tee -a "$work/dmesg.log" | grep -E -- "$REPORT_RE"
}

# gw_up ACCESS_NAME: the guest's access port under ACCESS_NAME and the module
# loaded with up0 as its upstream interface; the client forgets its
# neighbours.
gw_up() {
	# The server's MAC is new with every concentrator device; a client
	# still sending to the last one would never be answered.
	in_cl ip neigh flush dev zt1
	gw "ip link set acc0 down && ip link set acc0 name $1 && ip link set $1 up &&
		insmod /zqv_brel.ko && zqvctl eth set up0"
}

# gw_down ACCESS_NAME WHAT: unloads the module and checks that it went
# cleanly, then gives the port its neutral name back.
gw_down() {
	local out
	out=$(gw "rmmod zqv_brel && ! test -d /sys/module/zqv_brel && ! grep -q zqv_brel /proc/modules" 2>&1)
	check_err $? "rmmod: $out"
	out=$(new_reports)
	[ -z "$out" ]
	check_err $? "kernel reports: $out"
	gw "ip link set $1 down && ip link set $1 name acc0" >/dev/null
	check_err $? "renaming $1 back failed"
	log_test "$2: rmmod clean, no kernel reports"
}

lifecycle() {
	local out
	out=$(gw 'insmod /zqv_brel.ko && cat /proc/net/zqv_brel')
	check_err $? "insmod or status view failed: $out"
	for head in "^vlan_pkts: 0  vlan_bytes: 0  macs: 0  timeout: 300s$" \
		"^tunnel_tx_pkts: 0  tunnel_tx_bytes: 0$" \
		"^eth: (none)  link_mtu: 0  tunnel_mtu: 1500  effective: 0$" \
		"^Tunnels:$" "^Ingress hooks:$" "^MAC  *Interface  *VLAN  *Age(s)$"; do
		grep -q "$head" <<<"$out"
		check_err $? "status view lacks /$head/"
	done
	out=$(gw 'zqvctl status')
	for want in "abi_version: 3" "num_tunnels: 0" "tunnel_tx_pkts: 0" "vlan_bytes: 0"; do
		grep -qx "$want" <<<"$out"
		check_err $? "zqvctl status lacks '$want'"
	done
	out=$(gw 'rmmod zqv_brel && ! test -e /proc/net/zqv_brel && ! test -d /sys/module/zqv_brel' 2>&1)
	check_err $? "rmmod: $out"
	out=$(new_reports)
	[ -z "$out" ]
	check_err $? "kernel reports: $out"
	log_test "lifecycle: insmod, status view, zqvctl status, rmmod"
}

vxlan_setup() {
	ip link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip link set vx100 mtu 1450 up && ip addr add "$SRV_IP/24" dev vx100 &&
		gw_up phy0-ap0-v100 && gw "zqvctl tunnel add vlan 100 encap vxlan remote $CONC_IP"
}

# Who pings whom with which options, and the IPv4 counter that must grow in
# which namespace to show that the packets took the path the case is about.
VXLAN_BIG_CASES=(
	"cl|$SRV_IP|-s 3000|conc|ReasmOKs|inner fragments, reassembled by the host"
	"cl|$SRV_IP|-s 1472 -M do|gw|FragCreates|DF packet, outer fragmented by the gateway"
	"conc|$CL_IP|-s 3000|gw|ReasmOKs|outer fragments, reassembled by the gateway"
)

# The tunnel counters against what the client's end of the port sent: the
# module counts each frame with its length after the Ethernet header.
counters_match() {
	local what=$1 tx0 bytes0 tx1 bytes1 st0 st1 js pm v out
	tx0=$(in_cl cat /sys/class/net/zt1/statistics/tx_packets)
	bytes0=$(in_cl cat /sys/class/net/zt1/statistics/tx_bytes)
	st0=$(gw zqvctl status)
	out=$(in_cl ping -q -n -c 7 -i 0.2 -w 15 -s 1111 "$SRV_IP" 2>&1)
	check_err $? "ping for the counters failed: $(grep transmitted <<<"$out")"
	tx1=$(in_cl cat /sys/class/net/zt1/statistics/tx_packets)
	bytes1=$(in_cl cat /sys/class/net/zt1/statistics/tx_bytes)
	st1=$(gw zqvctl status)
	js=$(gw zqvctl -j status)
	pm=$(gw cat /proc/net/zqv_brel)
	local p0 p1 b0 b1 vl0 vl1
	p0=$(sed -n 's/^tunnel_tx_pkts: //p' <<<"$st0")
	p1=$(sed -n 's/^tunnel_tx_pkts: //p' <<<"$st1")
	b0=$(sed -n 's/^tunnel_tx_bytes: //p' <<<"$st0")
	b1=$(sed -n 's/^tunnel_tx_bytes: //p' <<<"$st1")
	vl0=$(sed -n 's/^vlan_pkts: //p' <<<"$st0")
	vl1=$(sed -n 's/^vlan_pkts: //p' <<<"$st1")
	[ -n "$p0" ] && [ -n "$p1" ] && [ -n "$b0" ] && [ -n "$b1" ]
	check_err $? "zqvctl status lacks the tunnel counters: $(tr '\n' ' ' <<<"$st1")"
	[ $((p1 - p0)) = $((tx1 - tx0)) ]
	check_err $? "tunnel_tx_pkts grew by $((p1 - p0)), the client sent $((tx1 - tx0)) frames"
	[ $((b1 - b0)) = $((bytes1 - bytes0 - 14 * (tx1 - tx0))) ]
	check_err $? "tunnel_tx_bytes grew by $((b1 - b0)), the client sent $((bytes1 - bytes0)) bytes in $((tx1 - tx0)) frames"
	[ "$vl0" = "$vl1" ]
	check_err $? "vlan_pkts moved ($vl0 -> $vl1) with tunnel traffic only"
	for v in tunnel_tx_pkts tunnel_tx_bytes vlan_pkts vlan_bytes; do
		grep -q "\"$v\":$(sed -n "s/^$v: //p" <<<"$st1")[,}]" <<<"$js"
		check_err $? "zqvctl -j status disagrees on $v: $js"
	done
	grep -qx "tunnel_tx_pkts: $p1  tunnel_tx_bytes: $b1" <<<"$pm"
	check_err $? "status view: $(grep tunnel_tx <<<"$pm"), zqvctl: $p1 $b1"
	log_test "$what: 64-bit counters match the client's frames"
}

vxlan() {
	local cl_mac out c from to args ns mib what before after cap_pid
	RET=0
	tcpdump -i zt0 -U -s 256 -w "$work/vxlan.pcap" udp port 4789 or 'ip[6:2] & 0x1fff != 0' \
		>/dev/null 2>"$work/tcpdump.log" &
	cap_pid=$!
	for _ in $(seq 50); do grep -q listening "$work/tcpdump.log" && break; sleep 0.1; done
	vxlan_setup
	check_err $? "setup failed"
	out=$(gw zqvctl tunnel show)
	[ "$out" = "vlan 100 encap vxlan remote $CONC_IP key 100 port 4789" ]
	check_err $? "tunnel show: $out"
	ping_from cl "$SRV_IP"
	check_err $? "client -> server ping failed"
	ping_from conc "$CL_IP"
	check_err $? "server -> client ping failed"
	cl_mac=$(in_cl cat /sys/class/net/zt1/address)
	out=$(gw zqvctl mac show)
	grep -qx "$cl_mac dev phy0-ap0-v100 age [0-9]* vlan 100" <<<"$out"
	check_err $? "client's MAC not learned on phy0-ap0-v100: $out"
	out=$(gw cat /proc/net/zqv_brel)
	grep -q "^$cl_mac   phy0-ap0-v100  100   " <<<"$out" &&
		grep -q "^  100   vxlan     $CONC_IP  100       4789$" <<<"$out" &&
		grep -q "^  phy0-ap0-v100 (vlan 100)$" <<<"$out"
	check_err $? "status view: $out"
	log_test "vxlan: ping both ways, MAC learned, status view"

	counters_match vxlan

	# vx100 at the underlay's MTU, so that its own packets get fragmented
	# outside.
	ip link set vx100 mtu 1500
	for c in "${VXLAN_BIG_CASES[@]}"; do
		IFS='|' read -r from to args ns mib what <<<"$c"
		# A DF case leaves a path MTU behind that would spare the next
		# case its fragments.
		ip route flush cache; in_cl ip route flush cache; gw ip route flush cache >/dev/null
		before=$(ip_mib "$ns" "$mib")
		# shellcheck disable=SC2086
		ping_from "$from" "$to" $args
		check_err $? "ping $args from $from failed"
		after=$(ip_mib "$ns" "$mib")
		[ -n "$before" ] && [ -n "$after" ] && [ "$after" -gt "$before" ]
		check_err $? "$mib in $ns did not grow ($before -> $after)"
		log_test "vxlan: big ping: $what"
	done

	sleep 0.5
	kill "$cap_pid" 2>/dev/null
	wait "$cap_pid" 2>/dev/null
	out=$(python3 "$here/vxlan_sport.py" "$work/vxlan.pcap" "$GW_IP")
	check_err $? "$out"
	echo "	source ports: $out"
	log_test "vxlan: source port from the inner frame's hash"

	ip link del vx100
	gw_down phy0-ap0-v100 vxlan
}

# VLAN, GRE key (0: none), and what the case is.
GRE_CASES=(
	"20|20|keyed, inner tag"
	"30|0|no key, inner tag"
	"0|7|keyed, untagged"
	"0|0|plain"
)

softgre() {
	local c vlan key what acc keyarg peerkey show want pid out
	for c in "${GRE_CASES[@]}"; do
		IFS='|' read -r vlan key what <<<"$c"
		RET=0
		acc=phy0-ap0 keyarg="" peerkey=()
		[ "$vlan" = 0 ] || acc=phy0-ap0-v$vlan
		[ "$key" = 0 ] || { keyarg=" key $key"; peerkey=(--key "$key"); }
		rm -f "$work/gre.ready" "$work/gre.stats"
		python3 "$here/gre_peer.py" --local "$CONC_IP" --remote "$GW_IP" "${peerkey[@]}" \
			--vlan "$vlan" --tap gt0 --ready "$work/gre.ready" --stats "$work/gre.stats" \
			2>"$work/gre.log" &
		pid=$!
		for _ in $(seq 50); do [ -f "$work/gre.ready" ] && break; sleep 0.1; done
		# As gretap sizes itself on a 1500-byte underlay, less a tag's 4
		# bytes for a tagged VLAN.
		ip link set gt0 mtu $((vlan ? 1458 : 1462)) up && ip addr add "$SRV_IP/24" dev gt0 &&
			gw_up "$acc" &&
			gw "zqvctl tunnel add vlan $vlan encap softgre remote $CONC_IP$keyarg"
		check_err $? "setup failed"
		show=$(gw zqvctl tunnel show)
		want="vlan $vlan encap softgre remote $CONC_IP$keyarg"
		[ "$show" = "$want" ]
		check_err $? "tunnel show: $show"
		ping_from cl "$SRV_IP" && ping_from conc "$CL_IP"
		check_err $? "ping failed"
		log_test "softgre: $what: ping both ways"

		counters_match "softgre: $what"

		ip route flush cache; in_cl ip route flush cache; gw ip route flush cache >/dev/null
		ping_from cl "$SRV_IP" -s 3000 && ping_from cl "$SRV_IP" -s 1472 -M "do" &&
			ping_from conc "$CL_IP" -s 3000
		check_err $? "big ping failed"
		kill "$pid"
		wait "$pid"
		out=$(cat "$work/gre.stats" 2>/dev/null)
		grep -q "^rx [1-9]" <<<"$out" && grep -q "^rx_odd_flags 0$" <<<"$out" &&
			grep -q "^rx_bad_key 0$" <<<"$out" && grep -q "^rx_bad_tag 0$" <<<"$out" &&
			grep -q "^rx_not_teb 0$" <<<"$out"
		check_err $? "the concentrator refused packets: $(tr '\n' ' ' <<<"$out") $(cat "$work/gre.log")"
		log_test "softgre: $what: big pings, headers as the peer wants them"
		gw_down "$acc" "softgre: $what"
	done
}

# The guest's lock checker must still be on at the end: it switches itself
# off after its first report.
kernel_checks() {
	local out
	out=$(gw 'cat /proc/lockdep_stats' | sed -n 's/^ *debug_locks: *//p')
	[ "$out" = 1 ]
	check_err $? "lockdep's debug_locks is '$out'"
	out=$(new_reports)
	[ -z "$out" ]
	check_err $? "kernel reports: $out"
	log_test "kernel: lockdep still on, no reports since the last check"
}

exec 3<>"/dev/tcp/127.0.0.1/$ZQV_CTL_PORT" || { echo "host-tests: no command channel" >&2; exit 3; }
# What the guest sends while no one is connected is lost, and what is sent
# before it serves waits in the channel: numbered echoes until the latest
# one comes back.
synced=0
for i in $(seq 150); do
	printf '%s\n' "$(printf 'echo @@ZQV-SYNC-%s\n' "$i" | base64 -w0)" >&3
	while IFS= read -r -t 2 line <&3; do
		[ "$line" = "@@ZQV-SYNC-$i" ] || continue
		IFS= read -r -t 10 line <&3 && [ "$line" = "@@ZQV-RC 0" ] && synced=1
		break
	done
	[ $synced = 1 ] && break
done
[ $synced = 1 ] || { printf "TEST: %-60s  [FAIL]\n" "guest: boots and serves commands"; exit 3; }
printf "TEST: %-60s  [ OK ]\n" "guest: boots and serves commands"
PASSES=$((PASSES + 1))

# The guest's two ports by their MACs, under names the module ignores. The
# access port takes frames for any MAC, as an AP interface does: a NIC left
# to its own filter drops the client's unicast frames to the server before
# the module's hook sees them.
gw "for d in /sys/class/net/*; do
	case \$(cat \$d/address) in
	$ZQV_UP_MAC) ip link set \${d##*/} name up0 ;;
	$ZQV_ACC_MAC) ip link set \${d##*/} name acc0 ;;
	esac
done
ip addr add $GW_IP/24 dev up0 && ip link set up0 up && ip link set acc0 promisc on up" >/dev/null ||
	{ echo "host-tests: guest ports not found" >&2; exit 3; }
new_reports >/dev/null

for t in lifecycle vxlan softgre kernel_checks; do
	wanted "$t" || continue
	RET=0
	MSGS=()
	"$t"
done
new_reports >/dev/null
echo "@@ZQV-COUNTS $PASSES $FAILS"
printf '%s\n' "$(printf 'poweroff -f\n' | base64 -w0)" >&3
