#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The two ways of a client's GSO frame through the tunnel put the same
# packets on the wire. soft_gso=0: the frame gets its outer headers once and
# goes on whole, and the stack cuts it at the egress device; soft_gso=1: the
# module cuts it and encapsulates each segment. The same TCP stream (known
# bytes) and the same big ping go each way from a TSO client, captured where
# the kernel's own tunnel device receives them; wire_compare.py checks every
# packet field by field, puts the stream back together, and holds the two
# captures against each other.
#
#   cl1                      init_net (gateway)               conc
#   +----------------+       +-----------------------+        +--------------------------+
#   | eth0 (TSO on)  |-------| phy0-ap0[-vVLAN]      |        | vx100 / gt0[.VLAN]       |
#   | 198.51.100.11  |       |  zqv_brel vlan VLAN   | tunnel |  198.51.100.1            |
#   | MTU 1500       |       |  encap ... ===========|========|==                        |
#   +----------------+       | up0 192.0.2.1 (1500) -|--------| eth0 192.0.2.2 (1500)    |
#                            |  no tunnel offloads   |        |  tcpdump -w              |
#                            +-----------------------+        +--------------------------+

ALL_TESTS="wire_gso"

source "$(dirname "$0")/lib.sh"

# Six runs of a transfer, each capture checked in Python: about 130 s under
# TCG, 360 s on the debug kernel.
TIMEOUT_FACTOR[wire_gso]=4

WIRE=(python3 "$(dirname "$0")/wire_compare.py")
WIRE_MTU=1500
WIRE_BYTES=$((2 << 20))
WIRE_DATA=/tmp/wire.data
WIRE_PORT=5001
# The client's ports: the stream that is compared, and the probe before it.
WIRE_SPORT=40001
WIRE_PROBE_SPORT=40002
WIRE_PROBE_BYTES=$((256 << 10))
WIRE_PINGS=3
WIRE_PING_SIZE=8000
# The inner frames' addresses are the same in every run.
WIRE_CL_MAC=02:00:00:77:00:11
WIRE_SRV_MAC=02:00:00:77:00:01
WIRE_PARAM=/sys/module/zqv_brel/parameters/soft_gso

# Encapsulation, VLAN, key, and what the case is, as tso.sh has them.
WIRE_CASES=(
	"vxlan|100|0|VXLAN"
	"softgre|0|0|SoftGRE plain"
	"softgre|20|20|SoftGRE keyed, inner tag"
)

# wire_setup ENCAP VLAN KEY WAY: the gateway loaded with soft_gso=WAY, the
# tunnel, the host behind it and cl1; MTU 1500 on every link and tunnel
# device.
wire_setup() {
	local encap=$1 vlan=$2 key=$3 way=$4 keyarg=() srvdev acc=phy0-ap0
	[ "$key" = 0 ] || keyarg=(key "$key")
	[ "$vlan" = 0 ] || acc=phy0-ap0-v$vlan
	gw_load soft_gso="$way" && upstream_add "$WIRE_MTU" || return 1
	case $encap in
	vxlan)
		srvdev=vx100
		ip -n conc link add vx100 address "$WIRE_SRV_MAC" type vxlan id "$vlan" \
			local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
			ip -n conc link set vx100 mtu "$WIRE_MTU" up || return 1
		;;
	softgre)
		# As in tso.sh: gt0 would otherwise lower the host's path MTU to
		# cl1, and the host's smaller MSS would make every segment fit.
		srvdev=gt0
		ip -n conc link add gt0 address "$WIRE_SRV_MAC" type gretap local "$CONC_IP" \
			remote "$GW_IP" "${keyarg[@]}" nopmtudisc ignore-df &&
			ip -n conc link set gt0 mtu "$WIRE_MTU" up || return 1
		if [ "$vlan" != 0 ]; then
			srvdev=gt0.$vlan
			ip -n conc link add link gt0 name "$srvdev" type vlan id "$vlan" &&
				ip -n conc link set "$srvdev" up || return 1
		fi
		;;
	esac
	ip -n conc addr add "$SRV_IP/24" dev "$srvdev" &&
		zq tunnel add vlan "$vlan" encap "$encap" remote "$CONC_IP" "${keyarg[@]}" &&
		client_add cl1 "$acc" "$CL1_IP" "$WIRE_MTU" &&
		ip -n cl1 link set eth0 address "$WIRE_CL_MAC"
}

# Why the run failed, for its check.
wire_fail() {
	WIRE_WHY=$*
	return 1
}

# wire_way WAY: the module took soft_gso=WAY; a clear message when it has no
# such parameter (an unknown one is ignored at load, with a log line).
wire_way() {
	local want=N v
	[ "$1" = 0 ] || want=Y
	[ -e "$WIRE_PARAM" ] ||
		wire_fail "zqv_brel has no parameter soft_gso: the way of GSO frames cannot be chosen" ||
		return 1
	v=$(cat "$WIRE_PARAM")
	[ "$v" = "$want" ] || wire_fail "soft_gso reads $v after loading with soft_gso=$1"
}

# wire_tcp SPORT BYTES: the first BYTES of the data from cl1's port SPORT to
# the host, which must get them all. Both ends stay on CPU 0, as in tso.sh:
# the packets then reach the capture in the order the gateway sent them.
wire_tcp() {
	local sport=$1 bytes=$2 pid got want
	in_ns conc taskset -c 0 "${WIRE[@]}" sink "$SRV_IP" "$WIRE_PORT" >/tmp/wire.sink 2>&1 &
	pid=$!
	ZQV_PIDS+=("$pid")
	for _ in $(seq 50); do
		in_ns conc ss -ltn 2>/dev/null | grep -q ":$WIRE_PORT " && break
		sleep 0.1
	done
	in_ns cl1 timeout 60 taskset -c 0 "${WIRE[@]}" source "$SRV_IP" "$WIRE_PORT" "$sport" \
		"$WIRE_DATA" "$bytes" || wire_fail "TCP client from port $sport failed" || return 1
	wait "$pid"
	got=$(cat /tmp/wire.sink)
	want="$bytes $(head -c "$bytes" "$WIRE_DATA" | sha256sum | cut -d' ' -f1)"
	[ "$got" = "$want" ] || wire_fail "the host received '$got', not '$want'"
}

# wire_cap_stop NAME: stops capture NAME; fails when tcpdump lost packets.
wire_cap_stop() {
	local pid
	eval "pid=\$CAP_PID_$1"
	# tcpdump drops what it has not read yet when it stops; under TCG it
	# lags behind by a fraction of a second.
	sleep 1
	kill -TERM "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
	grep -q '^0 packets dropped by kernel' "/tmp/cap.$1.err" ||
		wire_fail "tcpdump: $(grep dropped "/tmp/cap.$1.err" | tr '\n' ' ')"
}

# wire_probe WAY: with the tunnel offloads of up0 on, a GSO frame of the
# first way crosses the link whole, as to a NIC that cuts it itself; none of
# the second way's is longer than the link's MTU.
wire_probe() {
	local way=$1 out frames longest
	cap_start probe conc eth0 -s 96 ip and src host "$GW_IP" || wire_fail "no tcpdump" || return 1
	wire_tcp "$WIRE_PROBE_SPORT" "$WIRE_PROBE_BYTES" && wire_cap_stop probe || return 1
	out=$("${WIRE[@]}" sizes /tmp/cap.probe.pcap) || wire_fail "probe capture unreadable" || return 1
	read -r frames longest <<<"$out"
	echo "soft_gso=$way, tunnel offloads on: $frames frames, longest $longest bytes"
	if [ "$way" = 0 ]; then
		[ "$longest" -gt $((WIRE_MTU + 14)) ] ||
			wire_fail "tunnel offloads on: no frame crossed up0 whole (longest $longest bytes)"
	else
		[ "$longest" -le $((WIRE_MTU + 14)) ] ||
			wire_fail "tunnel offloads on: a $longest-byte frame crossed up0"
	fi
}

# The veth would hand a tunnel GSO frame on whole; without these features
# the stack cuts it at up0, and completes its checksums, as for a NIC that
# offloads nothing.
WIRE_NO_OFFLOAD=(tx off tx-udp_tnl-segmentation off tx-udp_tnl-csum-segmentation off
	tx-gre-segmentation off tx-gre-csum-segmentation off)

wire_offloads_off() {
	local f on
	ethtool -K up0 "${WIRE_NO_OFFLOAD[@]}" >/dev/null 2>&1
	for f in tx-checksumming tx-udp_tnl-segmentation tx-gre-segmentation; do
		on=$(ethtool -k up0 | sed -n "s/^$f: \([a-z]*\).*/\1/p")
		[ "$on" = off ] || wire_fail "up0: $f is still '$on'" || return 1
	done
}

# wire_run ENCAP VLAN KEY WAY: the stream and the ping through soft_gso=WAY,
# captured in /tmp/wire.WAY.pcap; its "--way" arguments for the check added
# to WIRE_WAYS. Why it failed in WIRE_WHY.
wire_run() {
	local encap=$1 vlan=$2 key=$3 way=$4 tso
	wire_setup "$encap" "$vlan" "$key" "$way" || wire_fail "setup failed" || return 1
	wire_way "$way" || return 1
	tso=$(in_ns cl1 ethtool -k eth0 | sed -n 's/^tcp-segmentation-offload: //p')
	[ "$tso" = on ] || wire_fail "cl1's veth does not hand over TSO frames ($tso)" || return 1
	# Neighbours and the MAC table, before anything is captured.
	ping_ns cl1 "$SRV_IP" >/dev/null || wire_fail "no ping through the tunnel" || return 1
	wire_probe "$way" && wire_offloads_off || return 1

	cap_start main conc eth0 -B 16384 ip and src host "$GW_IP" and dst host "$CONC_IP" ||
		wire_fail "no tcpdump" || return 1
	wire_tcp "$WIRE_SPORT" "$WIRE_BYTES" || return 1
	in_ns cl1 taskset -c 0 ping -q -n -c "$WIRE_PINGS" -i 0.3 -w 15 -M dont -s "$WIRE_PING_SIZE" \
		"$SRV_IP" >/dev/null || wire_fail "the big ping got no answer to some echo" || return 1
	wire_cap_stop main || return 1
	mv /tmp/cap.main.pcap "/tmp/wire.$way.pcap"
	WIRE_WAYS+=(--way "soft_gso=$way" "/tmp/wire.$way.pcap" "$(cat /sys/class/net/up0/address)"
		"$(in_ns conc cat /sys/class/net/eth0/address)")
}

# wire_compare ENCAP VLAN KEY: the check of both captures.
wire_compare() {
	local encap=$1 vlan=$2 key=$3 args=()
	if [ "$encap" = vxlan ]; then
		args=(--vni "$([ "$key" = 0 ] && echo "$vlan" || echo "$key")")
	else
		args=(--key "$key" --tag "$vlan")
	fi
	"${WIRE[@]}" check --encap "$encap" "${args[@]}" --mtu "$WIRE_MTU" --gw "$GW_IP" \
		--conc "$CONC_IP" --client "$CL1_IP" --server "$SRV_IP" --client-mac "$WIRE_CL_MAC" \
		--server-mac "$WIRE_SRV_MAC" --client-port "$WIRE_SPORT" --server-port "$WIRE_PORT" \
		--data "$WIRE_DATA" --pings "$WIRE_PINGS" --ping-size "$WIRE_PING_SIZE" "${WIRE_WAYS[@]}"
}

# Captures of a failed case stay with the results, for tcpdump -r.
wire_keep() {
	local name=$1 way
	for way in 0 1; do
		[ -f "/tmp/wire.$way.pcap" ] && cp "/tmp/wire.$way.pcap" "$ZQV_RESULTS/wire-$name-$way.pcap"
	done
}

wire_gso() {
	local c encap vlan key what way out rc
	"${WIRE[@]}" data "$WIRE_BYTES" >"$WIRE_DATA"
	for c in "${WIRE_CASES[@]}"; do
		IFS='|' read -r encap vlan key what <<<"$c"
		RET=0
		WIRE_WAYS=()
		rm -f /tmp/wire.[01].pcap
		for way in 0 1; do
			WIRE_WHY=
			wire_run "$encap" "$vlan" "$key" "$way"
			check_err $? "soft_gso=$way: $WIRE_WHY"
			zqv_cleanup
			[ "$RET" = 0 ] || break
		done
		if [ "$RET" = 0 ]; then
			out=$(wire_compare "$encap" "$vlan" "$key")
			rc=$?
			echo "$out"
			check_err $rc "$(tail -n 1 <<<"$out")"
		fi
		[ "$RET" = 0 ] || wire_keep "$encap$vlan"
		log_test "wire: $what: soft_gso=0 and 1 put the same packets on the wire"
		zqv_cleanup
	done
}

run_tests "$@"
