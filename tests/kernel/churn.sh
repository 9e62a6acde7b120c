#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Four flows pinned to four vCPUs through the VXLAN and SoftGRE tunnels,
# both ways, while four loops at once change what the data path reads: the
# routes to the concentrator, the upstream binding, the tunnels, and the
# access interfaces and ports. Pass: no kernel report, every path carried
# traffic during the churn, the configuration is back where it started,
# every path works once the churn stops, and the module unloads.
#
#   cl                                 init_net (gateway)                 conc
#   c100 198.51.100.75  --- phy0-ap0-v100  vlan 100 vxlan          vx100  198.51.100.65/26
#   c20  198.51.100.139 --- phy0-ap0-v20   vlan 20 softgre key 20  gt0.20 198.51.100.129/26
#   cl2
#   c101 198.51.100.76  --- wlan1-v100     down/up, renamed, deleted and added
#   cp   198.51.100.140 --- lan20          port of vlan 20, removed, renamed
#                           up0 192.0.2.1/24 --------------------- eth0 192.0.2.2/24
#                           up1 198.18.1.1/24 -------------------- eth1 198.18.1.2/24
#                                                                  lo   198.18.0.2: the tunnels' end
#
# The gateway reaches 198.18.0.2 by a static route (over up0, up1, both, or
# none); the concentrator answers 192.0.2.1 over whichever link the
# gateway's upstream binding is on. The tunnels send from 192.0.2.1 whatever
# link they leave by, so that the concentrator's gretap knows them.
#
#   CPU 0  pktgen c100 -> vx100: 60-byte frames, VXLAN encapsulation
#   CPU 1  pktgen c20 -> gt0.20: 1514-byte frames, SoftGRE with the inner
#          tag, fragmented; iperf3 over SoftGRE (GSO frames)
#   CPU 2  iperf3 over VXLAN; pings from the churned interface and the port
#   CPU 3  the concentrator: pktgen on vx100 (broadcast: flooding) and on
#          gt0.20 (to c20: delivery), its pings down and broadcast pings
#
# Runs on the debug kernel, or on any kernel when the run names this file
# (kernel-test ... churn). Boot with --cpus 4; on fewer vCPUs the flows
# share them.

ALL_TESTS="churn_tunnels"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/heavy.sh"

TIMEOUT_FACTOR[churn_tunnels]=4

EP=198.18.0.2
UP1_IP=198.18.1.1
UP1_PEER=198.18.1.2
VX_SRV=198.51.100.65
GT_SRV=198.51.100.129

# Every loop runs at least CHURN_MIN passes, and goes on while another has
# not finished its minimum, up to CHURN_MAX: the loops overlap from start
# to end however long a step takes (with KASAN under TCG, on a busy
# machine), and the run stays bounded without a clock.
CHURN_MIN=2
CHURN_MAX=30
# Longer than any churn: the senders are stopped when it ends.
FLOWS_FOR=1800
# Nanoseconds between two pktgen frames of one device: a rate that leaves
# the vCPUs time for the churn and the other senders under TCG, where KASAN
# makes every frame cost many times more. At 500 frames a second a busy
# host let the fragmented SoftGRE flow fill its vCPU, and the iperf3
# pinned beside it never ran.
PG_DELAY=400000
PG_DELAY_KASAN=5000000

tunnel100="zq tunnel add vlan 100 encap vxlan remote $EP local $GW_IP"
tunnel20="zq tunnel add vlan 20 encap softgre remote $EP local $GW_IP key 20"
route_up0="ip route replace $EP/32 via $CONC_IP dev up0"

# client NS GWIF PEER IP/LEN: a client behind access interface GWIF.
client() {
	veth_add "$2" "$1" "$3" && ip -n "$1" addr add "$4" dev "$3"
}

churn_topology() {
	ns_add conc cl cl2 || return 1
	# Outer packets come in over either link whatever their source.
	in_ns conc sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 &&
		veth_add up0 conc eth0 && ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0 &&
		veth_add up1 conc eth1 && ip addr add "$UP1_IP/24" dev up1 &&
		ip -n conc addr add "$UP1_PEER/24" dev eth1 &&
		ip -n conc addr add "$EP/32" dev lo && $route_up0 || return 1
	# No learning: every frame to a client goes to 192.0.2.1, whichever
	# source the gateway's packets had.
	ip -n conc link add vx100 type vxlan id 100 local "$EP" remote "$GW_IP" dstport 4789 nolearning &&
		ip -n conc link set vx100 mtu 1500 up &&
		ip -n conc addr add "$VX_SRV/26" dev vx100 &&
		ip -n conc link add gt0 type gretap local "$EP" remote "$GW_IP" key 20 &&
		ip -n conc link set gt0 up &&
		ip -n conc link add link gt0 name gt0.20 type vlan id 20 &&
		ip -n conc link set gt0.20 up &&
		ip -n conc addr add "$GT_SRV/26" dev gt0.20 || return 1
	client cl phy0-ap0-v100 c100 198.51.100.75/26 &&
		client cl phy0-ap0-v20 c20 198.51.100.139/26 &&
		client cl2 wlan1-v100 c101 198.51.100.76/26 &&
		client cl2 lan20 cp 198.51.100.140/26 &&
		in_ns cl sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0 &&
		in_ns cl2 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
}

churn_config() {
	zq eth set up0 && $tunnel100 && $tunnel20 && zq port add lan20 vlan 20
}

# The vCPU of flow slot $1 (0-3): itself on four, shared on fewer.
cpu_of() {
	echo $(($1 % NCPU))
}

mac_of() {
	in_ns "$1" cat "/sys/class/net/$2/address"
}

# pg_add NS SLOT DEV SETTING...: DEV on the pktgen thread of SLOT's vCPU in
# NS, sending until stopped.
pg_add() {
	local ns=$1 cpu dev=$3 s cmds
	cpu=$(cpu_of "$2")
	shift 3
	cmds="echo 'add_device $dev' >/proc/net/pktgen/kpktgend_$cpu"
	for s in "count 0" "clone_skb 0" "delay $PG_DELAY" "$@"; do
		cmds+=" && echo '$s' >/proc/net/pktgen/$dev"
	done
	in_ns "$ns" sh -c "$cmds"
}

# Frames pktgen sent from DEV in NS so far.
pg_sent() {
	in_ns "$1" sed -n 's/.*pkts-sofar: \([0-9]*\).*/\1/p' "/proc/net/pktgen/$2"
}

pg_setup() {
	local vx_mac gt_mac c20_mac
	vx_mac=$(mac_of conc vx100) gt_mac=$(mac_of conc gt0.20) c20_mac=$(mac_of cl c20)
	pg_add cl 0 c100 "pkt_size 60" "dst $VX_SRV" "dst_mac $vx_mac" &&
		pg_add cl 1 c20 "pkt_size 1514" "dst 198.51.100.191" "dst_mac $gt_mac" &&
		pg_add conc 3 vx100 "pkt_size 60" "dst 198.51.100.127" "dst_mac ff:ff:ff:ff:ff:ff" &&
		pg_add conc 3 gt0.20 "pkt_size 200" "dst 198.51.100.139" "dst_mac $c20_mac"
}

# The senders besides pktgen: name, flow slot, namespace, and a ping's
# arguments or "tcp SERVER PORT" for iperf3. The TCP flows are load (GSO
# frames through each tunnel) and are not judged by what they carried
# during the churn: every dead window of a tunnel doubles the sender's
# retransmission timeout, and with KASAN under TCG a connection can sit
# out the whole churn in backoff. A fresh transfer after the churn judges
# TCP instead. Small writes, so that a slow second still shows what went.
FLOWS=(
	"tcp_softgre|1|cl|tcp $GT_SRV 5203"
	"tcp_vxlan|2|cl|tcp $VX_SRV 5202"
	"ping_churned|2|cl2|-i 0.05 $VX_SRV"
	"ping_port|2|cl2|-i 0.1 -s 1600 $GT_SRV"
	"ping_down_vxlan|3|conc|-i 0.1 198.51.100.75"
	"ping_down_softgre|3|conc|-i 0.1 -s 2000 198.51.100.139"
	"bcast_vxlan|3|conc|-i 0.3 -b 198.51.100.127"
	"bcast_softgre|3|conc|-i 0.3 -b 198.51.100.191"
)

flows_start() {
	local f name slot ns args cpu srv port
	in_ns conc iperf3 -s -p 5202 -B "$VX_SRV" >/dev/null 2>&1 &
	ZQV_PIDS+=("$!")
	in_ns conc iperf3 -s -p 5203 -B "$GT_SRV" >/dev/null 2>&1 &
	ZQV_PIDS+=("$!")
	wait_until 10 eval 'in_ns conc ss -ltn | grep -q ":5203 " && in_ns conc ss -ltn | grep -q ":5202 "' ||
		return 1
	for f in "${FLOWS[@]}"; do
		IFS='|' read -r name slot ns args <<<"$f"
		cpu=$(cpu_of "$slot")
		if [ "${args%% *}" = tcp ]; then
			read -r _ srv port <<<"$args"
			ip netns exec "$ns" taskset -c "$cpu" iperf3 -c "$srv" -p "$port" -t "$FLOWS_FOR" \
				-b 8M -l 16K -i 1 -f k --forceflush >"/tmp/churn.$name" 2>&1 &
		else
			# shellcheck disable=SC2086
			ip netns exec "$ns" taskset -c "$cpu" ping -n -w "$FLOWS_FOR" $args \
				>"/tmp/churn.$name" 2>&1 &
		fi
		ZQV_PIDS+=("$!")
		FLOW_PIDS+=("$!")
	done
	# The pktgen threads run until stopped; the writes of start return then.
	for ns in cl conc; do
		ip netns exec "$ns" sh -c 'echo start >/proc/net/pktgen/pgctrl' &
		ZQV_PIDS+=("$!")
		PG_PIDS+=("$!")
	done
}

flows_stop() {
	local ns
	for ns in cl conc; do
		in_ns "$ns" sh -c 'echo stop >/proc/net/pktgen/pgctrl'
	done
	# Stopped, ping and iperf3 print what got through.
	kill -INT "${FLOW_PIDS[@]}" 2>/dev/null
	wait "${FLOW_PIDS[@]}" "${PG_PIDS[@]}" 2>/dev/null
}

# Lines of each sender's output before the churn, by name.
declare -A FLOW_MARK

# What got through of sender NAME since its mark: echo replies, or
# one-second iperf3 intervals that carried data.
flow_count() {
	local f=/tmp/churn.$1
	tail -n +"$((${FLOW_MARK[$1]:-0} + 1))" "$f" | case $1 in
	tcp_*) grep -v -e sender -e receiver | grep -Ec 'sec +[0-9.]*[1-9][0-9.]* [KMG]?Bytes' ;;
	*) grep -c ' bytes from ' ;;
	esac
}

# Every sender has had an answer.
flows_warm() {
	local f
	for f in "${FLOWS[@]}"; do
		[ "$(flow_count "${f%%|*}")" -gt 0 ] || return 1
	done
}

flows_mark() {
	local f
	for f in "${FLOWS[@]}"; do
		FLOW_MARK[${f%%|*}]=$(wc -l <"/tmp/churn.${f%%|*}")
	done
}

# The pktgen frames are UDP datagrams that no socket takes, counted by the
# namespace that gets them, by kind: to a host address (NoPorts) or to a
# subnet broadcast (IgnoredMulti). No other sender here makes either.
# Path, namespace, counter, and the pktgen device.
PG_PATHS=(
	"vxlan up|conc|NoPorts|cl c100"
	"softgre up, fragmented|conc|IgnoredMulti|cl c20"
	"vxlan down, flooded|cl|IgnoredMulti|conc vx100"
	"softgre down|cl|NoPorts|conc gt0.20"
)

# A UDP counter of /proc/net/snmp in namespace $1.
udp_mib() {
	in_ns "$1" cat /proc/net/snmp | awk -v f="$2" '
		$1 == "Udp:" && !h { for (i = 2; i <= NF; i++) if ($i == f) c = i; h = 1; next }
		$1 == "Udp:" && h { print $c; exit }'
}

# The counters of PG_PATHS on one line, for read -a: the guest has no
# /dev/fd for a process substitution.
rx_snapshot() {
	local p ns field
	for p in "${PG_PATHS[@]}"; do
		IFS='|' read -r _ ns field _ <<<"$p"
		printf '%s ' "$(udp_mib "$ns" "$field")"
	done
}

# The loops. One step per line; a loop's pass ends in the state it started
# from. A step that fails is part of the churn (the route gone, the device
# renamed), so each step is judged only by having succeeded at least once.
# Each step's outcome goes to /tmp/churn.steps as "LOOP OK|FAIL STEP".

# The second path is a route of a higher metric (the debug kernel has no
# multipath routes): it takes over when the first goes.
ROUTE_STEPS=(
	"ip route replace $EP/32 via $UP1_PEER dev up1"
	"$route_up0"
	"ip route add $EP/32 via $UP1_PEER dev up1 metric 10"
	"ip route del $EP/32 via $CONC_IP dev up0"
	"ip route add $EP/32 via $CONC_IP dev up0"
	"ip route del $EP/32 via $UP1_PEER dev up1 metric 10"
	"ip route flush cache"
	"ip route del $EP/32"
	"ip route add $EP/32 via $CONC_IP dev up0"
	"ip link set up0 down && ip link set up0 up && $route_up0"
	"ip link set up1 down && ip link set up1 up"
)

# The concentrator's way back follows the binding, or decapsulation would
# see nothing while the upstream is up1.
ETH_STEPS=(
	"zq eth set up1 && ip -n conc route replace $GW_IP/32 via $UP1_IP dev eth1"
	"zq eth set up1"
	"zq eth set up0 && ip -n conc route del $GW_IP/32"
	"zq eth set up0"
	"zq status >/dev/null && zq tunnel show >/dev/null && cat /proc/net/zqv_brel >/dev/null"
)

TUNNEL_STEPS=(
	"$tunnel100"
	"$tunnel100 key 1100"
	"zq tunnel add vlan 100 encap softgre remote $EP local $GW_IP key 100"
	"zq tunnel add vlan 100 encap vxlan remote $UP1_PEER local $GW_IP"
	"zq tunnel del vlan 100"
	"$tunnel100"
	"zq tunnel add vlan 20 encap softgre remote $EP local $GW_IP key 21"
	"zq tunnel add vlan 20 encap vxlan remote $EP local $GW_IP key 20"
	"zq tunnel add vlan 20 encap vlan"
	"zq tunnel add vlan 20 encap softgre remote $EP key 20"
	"zq tunnel del vlan 20"
	"$tunnel20"
)

# wlan1-v100 deleted and added again: a new device under the old name.
readd_access() {
	ip link del wlan1-v100 &&
		ip link add wlan1-v100 type veth peer name c101 netns cl2 &&
		ip link set wlan1-v100 up &&
		ip -n cl2 addr add 198.51.100.76/26 dev c101 &&
		ip -n cl2 link set c101 up
}

# A port that goes away with its device, without port del.
gone_port() {
	ip link add lan21 type veth peer name x21 netns cl2 &&
		zq port add lan21 vlan 20 && ip link del lan21
}

# An access interface that comes and goes.
passing_access() {
	ip link add phy1-ap0-v20 type veth peer name x20 netns cl2 &&
		ip link set phy1-ap0-v20 up && ip -n cl2 link set x20 up &&
		ip link del phy1-ap0-v20
}

ACCESS_STEPS=(
	"ip link set wlan1-v100 down && ip link set wlan1-v100 up"
	"ip link set wlan1-v100 down && ip link set wlan1-v100 name wlan1-v20 && ip link set wlan1-v20 up"
	"ip link set wlan1-v20 down && ip link set wlan1-v20 name wlan1-v100 && ip link set wlan1-v100 up"
	"readd_access"
	"zq port del lan20"
	"zq port add lan20 vlan 20"
	"ip link set lan20 down && ip link set lan20 name lan20x && ip link set lan20x up"
	"ip link set lan20x down && ip link set lan20x name lan20 && ip link set lan20 up"
	"gone_port"
	"passing_access"
	"zq mac flush"
)

# Whether every loop has run its minimum.
all_at_min() {
	local loop
	for loop in route eth tunnel access; do
		[ -e "/tmp/churn.min.$loop" ] || return 1
	done
}

# churn_loop NAME STEP...: the passes of one loop; their count in
# /tmp/churn.passes.NAME.
churn_loop() {
	local name=$1 step passes=0 out
	shift
	while [ "$passes" -lt "$CHURN_MIN" ] || { [ "$passes" -lt "$CHURN_MAX" ] && ! all_at_min; }; do
		for step; do
			if out=$(eval "$step" 2>&1); then
				echo "$name OK $step" >>/tmp/churn.steps
			else
				echo "$name FAIL $step" >>/tmp/churn.steps
				echo "churn $name: '$step' failed: $out"
			fi
		done
		passes=$((passes + 1))
		[ "$passes" -ne "$CHURN_MIN" ] || touch "/tmp/churn.min.$name"
		echo "churn $name: pass $passes done at ${SECONDS}s"
	done
	echo "$passes" >"/tmp/churn.passes.$name"
}

churn() {
	local pids=()
	churn_loop route "${ROUTE_STEPS[@]}" &
	pids+=("$!")
	churn_loop eth "${ETH_STEPS[@]}" &
	pids+=("$!")
	churn_loop tunnel "${TUNNEL_STEPS[@]}" &
	pids+=("$!")
	churn_loop access "${ACCESS_STEPS[@]}" &
	pids+=("$!")
	ZQV_PIDS+=("${pids[@]}")
	wait "${pids[@]}"
}

# Steps of the loops that never succeeded, one a line.
steps_never_ok() {
	local step loop
	for loop in route eth tunnel access; do
		case $loop in
		route) set -- "${ROUTE_STEPS[@]}" ;;
		eth) set -- "${ETH_STEPS[@]}" ;;
		tunnel) set -- "${TUNNEL_STEPS[@]}" ;;
		access) set -- "${ACCESS_STEPS[@]}" ;;
		esac
		for step; do
			grep -qxF "$loop OK $step" /tmp/churn.steps || echo "$loop: $step"
		done
	done
}

# After the churn: who pings whom, in two waves run in parallel: the
# clients first, so that the concentrator learns the new interface's MAC.
AFTER_CASES=(
	"1|cl|$VX_SRV|"
	"1|cl|$GT_SRV|-s 3000"
	"1|cl2|$VX_SRV|-s 3000"
	"1|cl2|$GT_SRV|"
	"2|conc|198.51.100.75|-s 2000"
	"2|conc|198.51.100.76|"
	"2|conc|198.51.100.139|"
	"2|conc|198.51.100.140|-s 2000"
)

after_wave() {
	local c wave from to args pids=()
	for c in "${AFTER_CASES[@]}"; do
		IFS='|' read -r wave from to args <<<"$c"
		[ "$wave" = "$1" ] || continue
		# shellcheck disable=SC2086
		{ ping_ns "$from" "$to" $args >/dev/null || echo "ping $args $from -> $to failed" >>/tmp/churn.after; } &
		pids+=("$!")
	done
	wait "${pids[@]}"
}

# bcast_answered BCAST IP...: a broadcast ping from the concentrator that
# each IP answers.
bcast_answered() {
	local bcast=$1 out ip
	shift
	out=$(in_ns conc ping -n -b -c 3 -i 0.3 -w 5 "$bcast" 2>&1)
	for ip; do
		grep -q "from $ip" <<<"$out" || { echo "$bcast: no answer from $ip: $out"; return 1; }
	done
}

churn_tunnels() {
	local name n p ns field pg rx0=() rx1=() i sent conf0 conf1 hooks0 hooks1 loop out
	heavy_selected churn || { log_test_skip "churn: tunnels under route, binding and interface churn" "$HEAVY_WHY"; return 0; }
	RET=0
	SECONDS=0
	NCPU=$(nproc)
	! debug_kernel || PG_DELAY=$PG_DELAY_KASAN
	rm -f /tmp/churn.*
	[ "$NCPU" -ge 4 ] || echo "only $NCPU vCPUs: the four flows share them"
	churn_topology
	check_err $? "topology failed"
	echo "topology at ${SECONDS}s"
	gw_load
	check_err $? "insmod failed"
	churn_config
	check_err $? "configuration failed"
	ping_ns cl "$VX_SRV" >/dev/null && ping_ns cl "$GT_SRV" >/dev/null &&
		ping_ns cl2 "$VX_SRV" >/dev/null && ping_ns cl2 "$GT_SRV" >/dev/null
	check_err $? "no traffic through the tunnels before the churn"
	conf0=$(zq config show) hooks0=$(status_val num_hooks)
	pg_setup
	check_err $? "pktgen setup failed"
	if [ "$RET" -ne 0 ]; then
		log_test "churn: tunnels under route, binding and interface churn"
		return 0
	fi
	echo "setup done at ${SECONDS}s"

	FLOW_PIDS=() PG_PIDS=()
	flows_start
	check_err $? "iperf3 servers did not start"
	echo "flows started at ${SECONDS}s"
	# TCP's first handshakes are not the churn's to lose.
	wait_until 30 flows_warm
	check_err $? "not every sender had an answer before the churn: $(for p in "${FLOWS[@]}"; do
		echo -n "${p%%|*} $(flow_count "${p%%|*}"); "; done)"
	echo "flows answered at ${SECONDS}s"
	flows_mark
	read -ra rx0 <<<"$(rx_snapshot)"
	echo "churn from ${SECONDS}s"
	churn
	flows_stop
	read -ra rx1 <<<"$(rx_snapshot)"
	for loop in route eth tunnel access; do
		echo "churn $loop: $(cat "/tmp/churn.passes.$loop" 2>/dev/null) passes," \
			"$(grep -c "^$loop FAIL " /tmp/churn.steps) failed steps"
	done
	echo "churn until ${SECONDS}s"
	out=$(steps_never_ok)
	[ -z "$out" ]
	check_err $? "churn steps that never succeeded: $(tr '\n' ';' <<<"$out")"
	for i in "${!PG_PATHS[@]}"; do
		IFS='|' read -r name ns field pg <<<"${PG_PATHS[$i]}"
		# shellcheck disable=SC2086
		sent=$(pg_sent $pg)
		n=$((rx1[i] - rx0[i]))
		echo "pktgen $name: $pg sent ${sent:-?}, $ns counted $n ($field)"
		[ "${sent:-0}" -gt 0 ] && [ "$n" -gt 0 ]
		check_err $? "pktgen $name: nothing got through during the churn (sent ${sent:-?}, $ns $field +$n)"
	done
	for p in "${FLOWS[@]}"; do
		name=${p%%|*}
		n=$(flow_count "$name")
		echo "flow $name: ${n:-nothing} got through"
		[ "${name%%_*}" = tcp ] || [ "${n:-0}" -gt 0 ]
		check_err $? "flow $name: nothing got through during the churn: $(tail -n 3 "/tmp/churn.$name")"
	done
	# What each sender printed, for a failure's reader.
	mkdir -p "$ZQV_RESULTS/churn" && cp /tmp/churn.* "$ZQV_RESULTS/churn/"
	log_test "churn: tunnels under route, binding and interface churn"

	conf1=$(zq config show) hooks1=$(status_val num_hooks)
	[ "$conf1" = "$conf0" ] && [ "$hooks1" = "$hooks0" ]
	check_err $? "configuration after the churn: $(tr '\n' ';' <<<"$conf1") with $hooks1 hooks," \
		"before: $(tr '\n' ';' <<<"$conf0") with $hooks0 hooks"
	: >/tmp/churn.after
	after_wave 1 && after_wave 2
	[ ! -s /tmp/churn.after ]
	check_err $? "after the churn: $(tr '\n' ';' </tmp/churn.after)"
	out=$(bcast_answered 198.51.100.127 198.51.100.75 198.51.100.76 &&
		bcast_answered 198.51.100.191 198.51.100.139 198.51.100.140)
	check_err $? "after the churn: broadcast: $out"
	for p in "vxlan|$VX_SRV" "softgre|$GT_SRV"; do
		iperf_ns cl conc "${p#*|}" >"/tmp/churn.after_tcp_${p%%|*}" 2>&1
		check_err $? "after the churn: TCP over ${p%%|*} failed: $(tail -n 3 "/tmp/churn.after_tcp_${p%%|*}")"
	done
	log_test "churn: every tunnel, interface and port works after the churn"

	timeout 60 rmmod zqv_brel
	check_err $? "rmmod failed after the churn"
	log_test "churn: the module unloads after the churn"
}

run_tests "$@"
