#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What an untrusted party can do to the gateway: unprivileged users with
# their own user, network and mount namespaces; clients that tag their
# frames; a concentrator's link that carries forged or broken packets; and
# the control plane raced against unload. Also the interface events the
# module must follow (a link flap, a rename, many access interfaces) and
# NICs that filter what they receive.
#
#   cl1, cl2, cl3                init_net (gateway)                 conc
#   | eth0 [.99 .0] ------------| phy0-ap0-vN, wlan*-vN ... |       |                         |
#                               |  zqv_brel VXLAN, SoftGRE, | tun.  | vxN, gt0[.N], eth0[.N]  |
#   nobody's own user+net ns    |  VLAN mode ===============|=======|==  198.51.100.1         |
#   | phy0-ap0-v10 -- peer0     | up0 192.0.2.1 ------------|-------| eth0 192.0.2.2          |
#                               |                           |       |   send_tunnel.py --link |
#   wired or conc: hub NIC 2 ---| hub NIC 1: port / upstream|       +-------------------------+
#
# Each test checks the sound behaviour itself, not only that nothing broke.

ALL_TESTS="hostile_userns_access hostile_userns_rtnl hostile_client_tag hostile_cross_vlan
	hostile_vni_key hostile_outer_checks hostile_gre_shared hostile_nic_filters
	hostile_link_flap hostile_rename hostile_many_access hostile_eth_hook_fails
	hostile_rmmod_race hostile_unload_flood"

source "$(dirname "$0")/lib.sh"

FRAMES=$(dirname "$0")/frames.py
SEND=(python3 "$(dirname "$0")/send_tunnel.py")

# The lines of the status view's "Ingress hooks:" section.
hooks_view() {
	awk '/^Ingress hooks:$/ { on = 1; next } on && /^$/ { exit } on' /proc/net/zqv_brel
}

mac_of() {
	in_ns "$1" cat "/sys/class/net/${2:-eth0}/address"
}

# learn NS...: each client speaks once, and the gateway knows it.
learn() {
	local ns mac
	for ns; do
		mac=$(mac_of "$ns")
		in_ns "$ns" python3 "$FRAMES" send eth0 "$mac" 60 || return 1
		wait_until 5 eval "zq mac show | grep -q '^$mac '" || return 1
	done
}

# The tasks in uninterruptible sleep now and a second later.
stuck_tasks() {
	local a b p
	a=$(d_tasks)
	sleep 1
	b=$(d_tasks)
	for p in $a; do
		grep -qx "$p" <<<"$b" && echo "$p($(cat "/proc/$p/comm" 2>/dev/null))"
	done
}

d_tasks() {
	local s
	for s in /proc/[0-9]*/stat; do
		# The name in parentheses may hold spaces.
		sed -n 's/^\([0-9]*\) (.*) D .*/\1/p' "$s" 2>/dev/null
	done
}

# Unprivileged namespaces

# Names an unprivileged user gives a device of its own network namespace:
# each that of an access interface of VLAN 10.
USERNS_NAMES=(phy0-ap0-v10 wlan9-v10 zqv-v10)

# The user's frames carry the victim's MAC and are 123 bytes long (159 in
# the tunnel), no length the victim's or the kernel's own frames have.
hostile_userns_access() {
	local name victim n pid
	RET=0
	userns_allow
	gw_load && upstream_add && zq tunnel add vlan 10 encap vxlan remote "$CONC_IP" &&
		client_add victim phy0-ap1-v10 "$CL1_IP"
	check_err $? "setup failed"
	victim=$(mac_of victim)
	for name in "${USERNS_NAMES[@]}"; do
		learn victim
		check_err $? "the victim's MAC was not learned"
		cap_start up conc eth0 udp dst port 4789 and ip[2:2] = 159
		check_err $? "capture failed"
		rm -f /tmp/userns.sent
		bg "${NOBODY[@]}" unshare -Urn bash -c '
			ip link add "$1" type veth peer name peer0 && ip link set "$1" up &&
				ip link set peer0 up && python3 "$2" send peer0 "$3" 123 123 123 123 123 &&
				touch /tmp/userns.sent
			exec sleep 100' - "$name" "$FRAMES" "$victim"
		pid=$BG_PID
		wait_until 20 test -e /tmp/userns.sent
		check_err $? "the unprivileged user could not make $name and send from it"
		sleep 0.5
		! hooks_view | grep -q "^  $name "
		check_err $? "the user's $name is hooked: $(hooks_view | tr '\n' '|')"
		[ "$(status_val num_hooks)" = 1 ]
		check_err $? "num_hooks $(status_val num_hooks), want 1 (the victim's)"
		zq mac show | grep -q "^$victim dev phy0-ap1-v10 "
		check_err $? "the victim's MAC moved: $(zq mac show | grep "^$victim ")"
		n=$(cap_count up)
		[ "$n" = 0 ]
		check_err $? "$n of the user's frames tunnelled to the concentrator"
		echo "$name: hooks $(hooks_view | tr '\n' '|'), victim's MAC: $(zq mac show | grep "^$victim "), $n tunnelled"
		kill "$pid"
		wait "$pid" 2>/dev/null
		log_test "hostile: an unprivileged user's own $name is no access interface"
		# Its namespace goes away in the background.
		wait_until 10 eval "! hooks_view | grep -q '^  $name '"
	done
}

# Opens the user's FIFO for writing until nothing reads it any more: a
# module that reads it under RTNL lets go then.
fifo_release() {
	local pid=$1 i
	for ((i = 0; i < 10; i++)); do
		timeout 10 nsenter -t "$pid" -m python3 -c '
import os, sys
try:
    fd = os.open("/sys/class/net/zz0/mtu", os.O_WRONLY | os.O_NONBLOCK)
except OSError:
    sys.exit(1)
os.write(fd, b"1400\n")
os.close(fd)' || return 0
		sleep 0.5
	done
}

# The user's mount namespace has a FIFO where the MTU file of its device
# zz0 would be; it changes zz0's MTU. Root's ip link show must not wait on
# anything the user holds. The user's own writer, 20 s later, frees the
# guest if this shell cannot.
hostile_userns_rtnl() {
	local upid pid stuck
	RET=0
	userns_allow
	gw_load
	check_err $? "insmod failed"
	rm -f /tmp/rtnl.ready
	bg "${NOBODY[@]}" unshare -Urnm bash -c '
		f=/sys/class/net/zz0/mtu
		mount -t tmpfs tmpfs /sys/class/net && mkdir /sys/class/net/zz0 && mkfifo "$f" &&
			ip link add zz0 type veth peer name zz1 || exit 1
		(sleep 20; exec timeout 10 sh -c "echo 1400 >$f") &
		touch /tmp/rtnl.ready
		ip link set zz0 mtu 1400
		exec sleep 100'
	upid=$BG_PID
	ZQV_UNDO+=("fifo_release $upid")
	wait_until 20 test -e /tmp/rtnl.ready
	check_err $? "the unprivileged user could not set up its namespaces"
	sleep 1
	ip link show >/dev/null &
	pid=$!
	wait_until 5 eval "! kill -0 $pid 2>/dev/null"
	check_err $? "root's ip link show still waits after 5 s (state $(sed 's/.*) //; s/ .*//' "/proc/$pid/stat" 2>/dev/null))"
	stuck=$(stuck_tasks)
	[ -z "$stuck" ]
	check_err $? "tasks in D state: $(echo $stuck)"
	fifo_release "$upid"
	wait "$pid"
	log_test "hostile: RTNL waits on nothing an unprivileged user holds"
}

# Tagged clients

# tunnel_server VLAN ENCAP: the concentrator's end of the tunnel with
# SRV_IP, and the tunnel; the device's name in SRV_DEV.
tunnel_server() {
	local vlan=$1 encap=$2
	case $encap in
	vxlan)
		SRV_DEV=vx$vlan
		ip -n conc link add "$SRV_DEV" type vxlan id "$vlan" local "$CONC_IP" remote "$GW_IP" \
			dstport 4789 && ip -n conc link set "$SRV_DEV" up &&
			zq tunnel add vlan "$vlan" encap vxlan remote "$CONC_IP"
		;;
	softgre)
		SRV_DEV=gt0
		ip -n conc link add gt0 type gretap local "$CONC_IP" remote "$GW_IP" &&
			ip -n conc link set gt0 up || return 1
		if [ "$vlan" != 0 ]; then
			SRV_DEV=gt0.$vlan
			ip -n conc link add link gt0 name "$SRV_DEV" type vlan id "$vlan" &&
				ip -n conc link set "$SRV_DEV" mtu 1400 up || return 1
		fi
		zq tunnel add vlan "$vlan" encap softgre remote "$CONC_IP"
		;;
	vlan)
		SRV_DEV=eth0
		if [ "$vlan" != 0 ]; then
			SRV_DEV=eth0.$vlan
			ip -n conc link add link eth0 name "$SRV_DEV" type vlan id "$vlan" &&
				ip -n conc link set "$SRV_DEV" up || return 1
		fi
		zq tunnel add vlan "$vlan" encap vlan
		;;
	esac &&
		ip -n conc addr add "$SRV_IP/24" dev "$SRV_DEV"
}

# VLAN and encapsulation of the tunnel, the tag the tunnel itself puts
# on the upstream link or inside (- for none), and what the case is.
TAG_CASES=(
	"10|vxlan|-|VXLAN"
	"20|softgre|20|SoftGRE with inner tag 20"
	"0|vlan|-|VLAN mode, VLAN 0"
	"10|vlan|10|VLAN mode, VLAN 10"
)

# cap_lines NAME: capture NAME's packets a line each, as cap_count wrote
# them, with the inner frame of a VXLAN packet, which tcpdump prints on a
# line of its own, joined to its outer headers.
cap_lines() {
	awk '/ vni [0-9]+$/ { held = $0; next } held != "" { $0 = held " " $0; held = "" } { print }' \
		"/tmp/cap.$1.txt"
}

# The lines of tcpdump -e on stdin that carry other tags than tag $1 alone
# (- for none), outside or inside a tunnel.
own_tags_only() {
	awk -v own="$1" '{
		n = 0; ok = 1; s = $0
		while (match(s, /vlan [0-9]+/)) {
			n++
			if (substr(s, RSTART + 5, RLENGTH - 5) != own)
				ok = 0
			s = substr(s, RSTART + RLENGTH)
		}
		if (own == "-" ? n != 0 : n != 1 || !ok)
			print
	}'
}

# The client's own tags: eth0.99 (198.51.102.11) and the priority tag
# eth0.0 (198.51.100.11, its neighbours fixed: replies come untagged, to
# eth0). The upstream capture is read with -e, tunnel contents decoded.
# Four topologies: on a busy machine the debug kernel needs some 190 s.
TIMEOUT_FACTOR[hostile_client_tag]=2

hostile_client_tag() {
	local c vlan encap own what acc drop0 drop1 n bad cmac
	for c in "${TAG_CASES[@]}"; do
		IFS='|' read -r vlan encap own what <<<"$c"
		RET=0
		acc=phy0-ap0
		[ "$vlan" = 0 ] || acc=phy0-ap0-v$vlan
		gw_load && upstream_add && tunnel_server "$vlan" "$encap" && ns_add cl1 &&
			veth_add "$acc" cl1 &&
			ip -n cl1 link add link eth0 name eth0.99 type vlan id 99 &&
			ip -n cl1 link add link eth0 name eth0.0 type vlan id 0 &&
			ip -n cl1 link set eth0.99 up && ip -n cl1 link set eth0.0 up &&
			ip -n cl1 addr add 198.51.102.11/24 dev eth0.99 &&
			ip -n cl1 addr add "$CL1_IP/24" dev eth0.0
		check_err $? "setup failed"
		cmac=$(mac_of cl1)

		cap_start up conc eth0
		check_err $? "capture failed"
		drop0=$(cat "/sys/class/net/$acc/statistics/rx_dropped")
		in_ns cl1 python3 "$FRAMES" send eth0.99 "$cmac" 90 90 90 90 90
		check_err $? "sending on eth0.99 failed"
		n=$(cap_count up -e)
		drop1=$(cat "/sys/class/net/$acc/statistics/rx_dropped")
		bad=$(grep -c 'vlan 99' /tmp/cap.up.txt)
		echo "$what: $bad of $n packets tagged 99 on the upstream, rx_dropped $drop0 -> $drop1"
		[ "$bad" = 0 ]
		check_err $? "$bad of $n packets on the upstream carry the client's tag 99: $(grep -m1 'vlan 99' /tmp/cap.up.txt)"
		[ "$drop1" -ge $((drop0 + 5)) ]
		check_err $? "rx_dropped of $acc went $drop0 -> $drop1 for 5 frames tagged 99"
		log_test "hostile: $what: a client's frames tagged 99 are dropped"

		in_ns cl1 ip neigh replace "$SRV_IP" lladdr "$(mac_of conc "$SRV_DEV")" dev eth0.0 nud permanent &&
			in_ns conc ip neigh replace "$CL1_IP" lladdr "$cmac" dev "$SRV_DEV" nud permanent
		cap_start up conc eth0
		ping_ns cl1 "$SRV_IP"
		check_err $? "ping from the priority-tagged eth0.0 failed"
		cap_count up -e >/dev/null
		cap_lines up | grep ICMP >/tmp/cap.up.icmp
		n=$(grep -c . /tmp/cap.up.icmp)
		[ "$n" -ge 6 ]
		check_err $? "$n echo packets on the upstream for 3 echoes"
		bad=$(own_tags_only "$own" </tmp/cap.up.icmp)
		[ -z "$bad" ]
		check_err $? "$(grep -c . <<<"$bad") of $n echo packets carry tags but the tunnel's own ($own): $(head -n 1 <<<"$bad")"
		log_test "hostile: $what: a client's priority-tagged frames go untagged"
		zqv_cleanup
	done
}

# Return traffic

# The VLAN whose tunnel carries a frame to cl1's MAC (cl1 is a VLAN 10
# client, cl2 one of VLAN 20), and whether cl1 must get it; for each
# encapsulation.
CROSS_CASES=(
	"10|yes"
	"20|no"
)

# send_to VLAN ENCAP DST_MAC INNER_SRC: three frames through the tunnel of
# VLAN (VNI or inner tag) from the concentrator.
send_to() {
	local vlan=$1 encap=$2 args
	if [ "$encap" = vxlan ]; then
		args=(--vni "$vlan")
	else
		args=(--gre --tag "$vlan")
	fi
	in_ns conc "${SEND[@]}" --src "$CONC_IP" --dst "$GW_IP" "${args[@]}" --inner-dst "$3" \
		--inner-src "$4" --count 3
}

# Counts, in capture NAME, the frames from inner source MAC $2.
frames_from() {
	grep -c "^$2 > " "/tmp/cap.$1.txt"
}

# two_vlans ENCAP KEY10 KEY20: tunnels of VLANs 10 and 20 to the
# concentrator (KEY - for none), a learned client behind each (cl1, cl2),
# and captures on both (c1, c2).
two_vlans() {
	local k10=() k20=()
	[ "$2" = - ] || k10=(key "$2")
	[ "$3" = - ] || k20=(key "$3")
	gw_load && upstream_add &&
		zq tunnel add vlan 10 encap "$1" remote "$CONC_IP" "${k10[@]}" &&
		zq tunnel add vlan 20 encap "$1" remote "$CONC_IP" "${k20[@]}" &&
		client_add cl1 phy0-ap0-v10 "$CL1_IP" && client_add cl2 phy0-ap1-v20 "$CL2_IP" &&
		learn cl1 cl2 &&
		cap_start c1 cl1 eth0 ether proto 0x88b5 && cap_start c2 cl2 eth0 ether proto 0x88b5
}

hostile_cross_vlan() {
	local encap c vlan want mac n1 n2
	for encap in vxlan softgre; do
		RET=0
		two_vlans "$encap" - -
		check_err $? "setup failed"
		for c in "${!CROSS_CASES[@]}"; do
			IFS='|' read -r vlan want <<<"${CROSS_CASES[$c]}"
			send_to "$vlan" "$encap" "$(mac_of cl1)" "$(printf '02:00:00:00:c4:%02x' "$c")"
			check_err $? "sending case $c failed"
		done
		cap_count c1 -e >/dev/null
		cap_count c2 -e >/dev/null
		for c in "${!CROSS_CASES[@]}"; do
			IFS='|' read -r vlan want <<<"${CROSS_CASES[$c]}"
			mac=$(printf '02:00:00:00:c4:%02x' "$c")
			n1=$(frames_from c1 "$mac") n2=$(frames_from c2 "$mac")
			if [ "$want" = yes ]; then
				[ "$n1" = 3 ] && [ "$n2" = 0 ]
			else
				[ "$n1" = 0 ] && [ "$n2" = 0 ]
			fi
			check_err $? "expected delivery to the VLAN 10 client: $want, got $n1 (and $n2 to VLAN 20's)"
			log_test "hostile: $encap: unicast to a VLAN 10 client through VLAN $vlan's tunnel"
		done
		zqv_cleanup
	done
}

# Tunnels VLAN 10 key 5000 and VLAN 20 key 10: the VNI, the inner
# destination, and whether cl1 (VLAN 10) and cl2 (VLAN 20) must get it.
VNI_CASES=(
	"10|ff:ff:ff:ff:ff:ff|no|yes|VNI 10 is VLAN 20's key: broadcast"
	"10|cl2|no|yes|VNI 10 is VLAN 20's key: unicast to VLAN 20's client"
	"10|cl1|no|no|VNI 10 is VLAN 20's key: unicast to VLAN 10's client"
	"5000|ff:ff:ff:ff:ff:ff|yes|no|VNI 5000 is VLAN 10's key: broadcast"
	"5000|cl1|yes|no|VNI 5000 is VLAN 10's key: unicast to VLAN 10's client"
)

hostile_vni_key() {
	local i vni dst w1 w2 what mac n1 n2
	RET=0
	two_vlans vxlan 5000 10
	check_err $? "setup failed"
	for i in "${!VNI_CASES[@]}"; do
		IFS='|' read -r vni dst w1 w2 what <<<"${VNI_CASES[$i]}"
		[[ $dst == cl* ]] && dst=$(mac_of "$dst")
		in_ns conc "${SEND[@]}" --src "$CONC_IP" --dst "$GW_IP" --vni "$vni" --inner-dst "$dst" \
			--inner-src "$(printf '02:00:00:00:c5:%02x' "$i")" --count 3
		check_err $? "sending case $i failed"
	done
	cap_count c1 -e >/dev/null
	cap_count c2 -e >/dev/null
	for i in "${!VNI_CASES[@]}"; do
		IFS='|' read -r vni dst w1 w2 what <<<"${VNI_CASES[$i]}"
		mac=$(printf '02:00:00:00:c5:%02x' "$i")
		n1=$(frames_from c1 "$mac") n2=$(frames_from c2 "$mac")
		[ "$n1" = "$([ "$w1" = yes ] && echo 3 || echo 0)" ] &&
			[ "$n2" = "$([ "$w2" = yes ] && echo 3 || echo 0)" ]
		check_err $? "expected VLAN 10: $w1, VLAN 20: $w2; got $n1 and $n2 of 3"
		log_test "hostile: $what"
	done
}

# Outer packets

# Whole frames from the concentrator's link to the gateway's MAC, one fault
# each: the client the inner frame is for (cl1: VXLAN VLAN 100; cl2:
# SoftGRE VLAN 20 key 77; cl3: VXLAN VLAN 30 on port 8472), send_tunnel.py's
# arguments, whether it must arrive, what the case is.
OUTER_CASES=(
	"cl1|--vni 100|yes|VXLAN, sound"
	"cl1|--vni 100 --udp-csum good|yes|VXLAN, sound, with a UDP checksum"
	"cl1|--vni 100 --ip-csum bad|no|VXLAN, bad IPv4 header checksum"
	"cl1|--vni 100 --ip-version 6|no|VXLAN, IP version 6"
	"cl1|--vni 100 --ihl 4|no|VXLAN, IHL 4"
	"cl1|--vni 100 --tot-len +100|no|VXLAN, total length past the frame"
	"cl1|--vni 100 --tot-len 30|no|VXLAN, total length short of the headers"
	"cl1|--vni 100 --ip-dst 192.0.2.99|no|VXLAN, to another IPv4 address"
	"cl1|--vni 100 --eth-dst 02:00:00:00:ee:01|no|VXLAN, to another MAC"
	"cl1|--vni 100 --udp-csum bad|no|VXLAN, wrong UDP checksum"
	"cl1|--vni 100 --sport 4789 --dport 5555|no|VXLAN, from port 4789 to 5555"
	"cl3|--vni 30 --dport 8472|yes|VXLAN, to a tunnel's own port 8472"
	"cl2|--gre --key 77 --tag 20|yes|SoftGRE, sound"
	"cl2|--gre --key 77 --tag 20 --gre-csum good|yes|SoftGRE, sound, with a checksum"
	"cl2|--gre --key 78 --tag 20|no|SoftGRE, another key"
	"cl2|--gre --tag 20|no|SoftGRE, no key"
	"cl2|--gre --key 77 --tag 20 --gre-csum bad|no|SoftGRE, wrong GRE checksum"
	"cl2|--gre --key 77 --tag 20 --gre-version 1|no|SoftGRE, GRE version 1"
	"cl2|--gre --key 77 --tag 20 --ip-csum bad|no|SoftGRE, bad IPv4 header checksum"
	"cl2|--gre --key 77 --tag 20 --ip-version 6|no|SoftGRE, IP version 6"
	"cl2|--gre --key 77 --tag 20 --ihl 4|no|SoftGRE, IHL 4"
	"cl2|--gre --key 77 --tag 20 --tot-len +100|no|SoftGRE, total length past the frame"
	"cl2|--gre --key 77 --tag 20 --tot-len 24|no|SoftGRE, total length short of the headers"
	"cl2|--gre --key 77 --tag 20 --ip-dst 192.0.2.99|no|SoftGRE, to another IPv4 address"
	"cl2|--gre --key 77 --tag 20 --eth-dst 02:00:00:00:ee:01|no|SoftGRE, to another MAC"
)
# One sender started per case: the debug kernel needs more than 180 s.
TIMEOUT_FACTOR[hostile_outer_checks]=2

hostile_outer_checks() {
	local i to args want what mac n ns gw_mac others
	RET=0
	gw_load && upstream_add &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		zq tunnel add vlan 20 encap softgre remote "$CONC_IP" key 77 &&
		zq tunnel add vlan 30 encap vxlan remote "$CONC_IP" port 8472 &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && client_add cl2 wlan0-v20 "$CL2_IP" &&
		client_add cl3 wlan1-v30 "$CL3_IP" && learn cl1 cl2 cl3
	check_err $? "setup failed"
	gw_mac=$(cat /sys/class/net/up0/address)
	for ns in cl1 cl2 cl3; do
		cap_start "$ns" "$ns" eth0 ether proto 0x88b5 || check_err 1 "capture in $ns failed"
	done
	for i in "${!OUTER_CASES[@]}"; do
		IFS='|' read -r to args want what <<<"${OUTER_CASES[$i]}"
		# shellcheck disable=SC2086
		in_ns conc "${SEND[@]}" --link eth0 --eth-dst "$gw_mac" --src "$CONC_IP" --dst "$GW_IP" \
			--inner-dst "$(mac_of "$to")" --inner-src "$(printf '02:00:00:00:c6:%02x' "$i")" $args
		check_err $? "sending case $i failed"
	done
	for ns in cl1 cl2 cl3; do
		cap_count "$ns" -e >/dev/null
	done
	for i in "${!OUTER_CASES[@]}"; do
		IFS='|' read -r to args want what <<<"${OUTER_CASES[$i]}"
		mac=$(printf '02:00:00:00:c6:%02x' "$i")
		n=$(frames_from "$to" "$mac")
		others=$(cat /tmp/cap.cl[123].txt | grep -c "^$mac > ")
		if [ "$want" = yes ]; then
			[ "$n" = 3 ] && [ "$others" = 3 ]
		else
			[ "$others" = 0 ]
		fi
		check_err $? "expected delivery: $want, got $n of 3 to $to, $others to anyone"
		log_test "hostile: decap of $what"
	done
}

# A packet socket on the upstream holds SoftGRE packets with an inner tag
# while the module takes them apart; its copies must stay as sent.
hostile_gre_shared() {
	local n held sent pid
	RET=0
	gw_load && upstream_add &&
		zq tunnel add vlan 20 encap softgre remote "$CONC_IP" key 20 &&
		client_add cl1 phy0-ap0-v20 "$CL1_IP" && learn cl1
	check_err $? "setup failed"
	cap_start c1 cl1 eth0 ether proto 0x88b5
	check_err $? "capture failed"
	rm -f /tmp/hold.in /tmp/hold.out
	mkfifo /tmp/hold.in
	python3 "$FRAMES" hold up0 </tmp/hold.in >/tmp/hold.out &
	pid=$!
	ZQV_PIDS+=("$pid")
	exec 9>/tmp/hold.in
	wait_until 10 grep -qx ready /tmp/hold.out
	check_err $? "reader did not start"
	sent=$(in_ns conc "${SEND[@]}" --link eth0 --eth-dst "$(cat /sys/class/net/up0/address)" \
		--src "$CONC_IP" --dst "$GW_IP" --gre --key 20 --tag 20 --inner-dst "$(mac_of cl1)" \
		--inner-src 02:00:00:00:c9:01 --count 5 --hex | sort -u)
	check_err $? "sending failed"
	sleep 1
	exec 9>&-
	wait "$pid"
	n=$(cap_count c1 -e)
	[ "$(frames_from c1 02:00:00:00:c9:01)" = 5 ]
	check_err $? "$n frames reached the client, want 5 from 02:00:00:00:c9:01"
	held=$(grep -v -x ready /tmp/hold.out | grep "^${sent:0:24}0800" | sort | uniq -c)
	[ "$(awk '{ print $1 }' <<<"$held")" = 5 ] && [ "$(awk '{ print $2 }' <<<"$held")" = "$sent" ]
	check_err $? "packet socket's copies differ from what was sent: sent $sent, held $held"
	log_test "hostile: SoftGRE decap leaves a packet socket's copies as sent"
}

# NICs that filter

# promiscuity DEV: the count ip -d link shows for DEV.
promiscuity() {
	ip -d link show "$1" | sed -n 's/.* promiscuity \([0-9]*\) .*/\1/p'
}

# hub_client NIC NS IP: the hub NIC moved into NS as eth0, with IP; moved
# back with its own name at the end.
hub_client() {
	local nic=$1 ns=$2
	ns_add "$ns" && ip link set "$nic" netns "$ns" && ip -n "$ns" link set "$nic" name eth0 &&
		ip -n "$ns" link set eth0 up && ip -n "$ns" addr add "$3/24" dev eth0 || return 1
	ZQV_UNDO+=("ip -n $ns link set eth0 down; ip -n $ns link set eth0 name $nic; ip -n $ns link set $nic netns 1")
}

# The NIC that stays in the gateway's namespace, down and without
# addresses at the end.
hub_gateway_nic() {
	ip link set "$1" up && ZQV_UNDO+=("ip addr flush dev $1; ip link set $1 down")
}

# Hub NIC 1 is the gateway's, NIC 2 the other side: virtio-net passes a
# unicast frame to a MAC other than its own only in promiscuous mode, and a
# tagged frame only for a VLAN registered on it (rx-vlan-filter).
hostile_nic_filters() {
	local nic1 nic2 p out
	if ! nic1=$(hub_nic 1) || ! nic2=$(hub_nic 2); then
		log_test_skip "hostile: a port on a NIC that filters by MAC" "no hub NICs (arch/$ZQV_ARCH.sh)"
		return 0
	fi
	RET=0
	gw_load && upstream_add && tunnel_server 100 vxlan && hub_gateway_nic "$nic1" &&
		hub_client "$nic2" wired "$CL3_IP" && zq port add "$nic1" vlan 100
	check_err $? "setup failed"
	if ! ping_ns wired "$SRV_IP"; then
		check_err 1 "ping from behind the port to the concentrator failed"
		ip link set "$nic1" promisc on
		ping_ns wired "$SRV_IP" >/dev/null && echo "with promiscuous mode set by hand the ping works"
		ip link set "$nic1" promisc off
	fi
	p=$(promiscuity "$nic1")
	[ "$p" = 1 ]
	check_err $? "promiscuity of the port $nic1 is $p while hooked"
	zq port del "$nic1"
	p=$(promiscuity "$nic1")
	[ "$p" = 0 ]
	check_err $? "promiscuity $p after port del"
	zq port add "$nic1" vlan 100 && gw_unload
	p=$(promiscuity "$nic1")
	[ "$p" = 0 ]
	check_err $? "promiscuity $p after rmmod"
	log_test "hostile: a port on a NIC that filters by MAC"
	zqv_cleanup

	RET=0
	gw_load && hub_gateway_nic "$nic1" && ip addr add "$GW_IP/24" dev "$nic1" &&
		hub_client "$nic2" conc "$CONC_IP" &&
		ip -n conc link add link eth0 name eth0.10 type vlan id 10 &&
		ip -n conc link set eth0.10 up && ip -n conc addr add "$SRV_IP/24" dev eth0.10 &&
		zq eth set "$nic1" && zq tunnel add vlan 10 encap vlan &&
		client_add cl1 phy0-ap0-v10 "$CL1_IP"
	check_err $? "setup failed"
	[ "$(ethtool -k "$nic1" | sed -n 's/^rx-vlan-filter: //p')" = "on [fixed]" ]
	check_err $? "$nic1 has no VLAN filter: $(ethtool -k "$nic1" | grep vlan-filter)"
	in_ns cl1 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	out=$(in_ns conc ping -n -b -c 3 -i 0.3 -w 5 198.51.100.255 2>&1)
	grep -q "from $CL1_IP" <<<"$out"
	check_err $? "a broadcast tagged 10 did not reach the client: $out"
	ping_ns cl1 "$SRV_IP" && ping_ns conc "$CL1_IP"
	check_err $? "unicast ping over the tagged upstream failed"
	if [ "$RET" -ne 0 ]; then
		# VLAN 10 registered and promiscuous mode set by hand.
		ip link add link "$nic1" name "$nic1.10" type vlan id 10 && ip link set "$nic1" promisc on &&
			in_ns conc ping -n -b -c 3 -i 0.3 -w 5 198.51.100.255 2>&1 | grep -q "from $CL1_IP" &&
			ping_ns cl1 "$SRV_IP" >/dev/null &&
			echo "with VLAN 10 on $nic1 and promiscuous mode set by hand both pings work"
		ip link del "$nic1.10"
		ip link set "$nic1" promisc off
	fi
	gw_unload
	p=$(promiscuity "$nic1")
	[ "$p" = 0 ]
	check_err $? "promiscuity $p after rmmod"
	log_test "hostile: VLAN mode over an upstream NIC with a VLAN filter"
}

# Interface events

# first_echo NS DST LIMIT: seconds from now until the first echo from DST
# comes back to NS, given up after LIMIT seconds.
first_echo() {
	local t0 t
	t0=$(date +%s.%N)
	while :; do
		t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
		in_ns "$1" ping -q -n -c 1 -W 0.5 "$2" >/dev/null && { echo "$t"; return 0; }
		awk -v t="$t" -v l="$3" 'BEGIN { exit !(t < l) }' || return 1
	done
}

# The tunnel before and right after the upstream goes down and up: within
# 2 s an echo comes back; how long it took else, up to 40 s.
hostile_link_flap() {
	local t
	RET=0
	gw_load && upstream_add && tunnel_server 100 vxlan && client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "ping before the flap failed"
	ip link set up0 down && ip link set up0 up
	check_err $? "flap failed"
	if ! first_echo cl1 "$SRV_IP" 2 >/dev/null; then
		t=$(first_echo cl1 "$SRV_IP" 40)
		check_err 1 "no echo within 2 s of the flap; the first ${t:+$t s }after that"
	fi
	log_test "hostile: the tunnel carries again within 2 s of a link flap"
}

# vni_of NAME MAC: the VNIs of capture NAME's packets with inner source MAC.
vni_of() {
	cap_lines "$1" | sed -n "s/.* vni \([0-9]*\) $2 > .*/\1/p" | sort -u | tr '\n' ' '
}

# rename_send NAME: cl1 sends three frames; the VNIs they went with.
rename_send() {
	cap_start up conc eth0 udp port 4789 && in_ns cl1 python3 "$FRAMES" send eth0 "$1" 90 90 90 &&
		cap_count up -e >/dev/null && vni_of up "$1"
}

# Access interface NAME, ip link set name to ... while tunnels 100 and 200
# exist: the VLAN it must then be hooked in (- none), the step before, and
# what the case is.
RENAME_CASES=(
	"phy0-ap0-v200|200||renamed into VLAN 200"
	"phy0-ap0-v200|200|zq tunnel del vlan 100|its old VLAN's tunnel deleted"
	"eth7|-||renamed to eth7, no access name"
)

hostile_rename() {
	local c to want step what name=phy0-ap0-v100 vnis mac
	RET=0
	gw_load && upstream_add && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		zq tunnel add vlan 200 encap vxlan remote "$CONC_IP" &&
		client_add cl1 "$name" "$CL1_IP"
	check_err $? "setup failed"
	mac=$(mac_of cl1)
	hooks_view | grep -qx "  $name (vlan 100)" && [ "$(rename_send "$mac")" = "100 " ]
	check_err $? "not hooked in VLAN 100 before: $(hooks_view | tr '\n' '|')"
	for c in "${RENAME_CASES[@]}"; do
		IFS='|' read -r to want step what <<<"$c"
		[ -z "$step" ] || $step
		if [ "$to" != "$name" ]; then
			ip link set "$name" down && ip link set "$name" name "$to" && ip link set "$to" up
			check_err $? "rename $name -> $to failed"
			ZQV_DEVS+=("$to")
			name=$to
		fi
		vnis=$(rename_send "$mac")
		if [ "$want" = - ]; then
			! hooks_view | grep -q "^  $name " && [ "$(status_val num_hooks)" = 0 ] && [ -z "$vnis" ]
		else
			hooks_view | grep -qx "  $name (vlan $want)" && [ "$vnis" = "$want " ]
		fi
		check_err $? "hooks: $(hooks_view | tr '\n' '|') num_hooks $(status_val num_hooks); frames went with VNI '$vnis', want '$want'"
		log_test "hostile: access interface $what"
	done
}

# More access interfaces of one VLAN than one step of the module takes at
# once, all there before the tunnel.
MANY=40

hostile_many_access() {
	local i n
	RET=0
	gw_load && upstream_add && ns_add cl &&
		for ((i = 0; i < MANY; i++)); do
			echo "link add phy0-ap$i-v10 type veth peer name p$i netns cl"
		done | ip -batch -
	check_err $? "setup failed"
	zq tunnel add vlan 10 encap vxlan remote "$CONC_IP"
	check_err $? "tunnel add failed"
	n=$(hooks_view | grep -c '^  phy0-ap[0-9]*-v10 (vlan 10)$')
	[ "$n" = "$MANY" ] && [ "$(status_val num_hooks)" = "$MANY" ]
	check_err $? "$n of $MANY interfaces hooked (num_hooks $(status_val num_hooks))"
	log_test "hostile: a tunnel hooks all $MANY access interfaces of its VLAN"
	zq tunnel del vlan 10
	check_err $? "tunnel del failed"
	n=$(hooks_view | grep -c .)
	[ "$n" = 0 ] && [ "$(status_val num_hooks)" = 0 ]
	check_err $? "$n hooks left after tunnel del: $(hooks_view | head -n 3 | tr '\n' '|')"
	log_test "hostile: tunnel del unhooks all $MANY access interfaces"
}

# The kernel takes 1024 netdev ingress hooks on a device; nftables base
# chains take them all, and the module's registration has to fail.
hostile_eth_hook_fails() {
	local out rc
	if ! modprobe -q nf_tables 2>/dev/null && [ ! -d /sys/module/nf_tables ]; then
		log_test_skip "hostile: eth set fails when its hook cannot be registered" "no nf_tables in this kernel"
		return 0
	fi
	RET=0
	gw_load && ns_add conc && veth_add up0 conc && ip addr add "$GW_IP/24" dev up0
	check_err $? "setup failed"
	ZQV_UNDO+=("python3 $(dirname "$0")/nft_fill.py remove")
	python3 "$(dirname "$0")/nft_fill.py" fill up0 1024
	check_err $? "filling up0's hooks failed"
	out=$(zq eth set up0 2>&1)
	rc=$?
	[ "$rc" -ne 0 ]
	check_err $? "eth set up0 exited $rc with no room for its hook: '$out'"
	log_test "hostile: eth set fails when its hook cannot be registered"
}

# Unload

# loop CMD...: runs the command again and again until killed.
loop() {
	while :; do
		"$@" >/dev/null 2>&1
	done
}

# Control commands race rmmod while traffic flows on the access
# interface, the port and the upstream: a command that slips in after the
# module took its hooks down must not leave one behind it.
RACE_ROUNDS=20

hostile_rmmod_race() {
	local r pids
	RET=0
	ns_add conc && veth_add up0 conc && ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0 &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up && ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && client_add wired lan0 "$CL3_IP"
	check_err $? "setup failed"
	in_ns cl1 sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	bg in_ns cl1 ping -q -n -i 0.02 "$SRV_IP"
	bg in_ns wired python3 "$FRAMES" beat eth0 "$(mac_of wired)" 0.01
	bg in_ns conc ping -q -n -b -i 0.02 198.51.100.255
	for ((r = 1; r <= RACE_ROUNDS; r++)); do
		gw_load && zq eth set up0 && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP"
		check_err $? "load and configure failed (round $r)"
		pids=()
		bg loop zq port add lan0 vlan 100
		pids+=("$BG_PID")
		bg loop zq port del lan0
		pids+=("$BG_PID")
		bg loop zq eth set up0
		pids+=("$BG_PID")
		bg loop zq tunnel add vlan 100 encap vxlan remote "$CONC_IP"
		pids+=("$BG_PID")
		sleep "0.$((RANDOM % 5))"
		timeout 60 rmmod zqv_brel
		check_err $? "rmmod failed (round $r)"
		kill "${pids[@]}"
		wait "${pids[@]}" 2>/dev/null
		gw_loaded && timeout 60 rmmod zqv_brel
	done
	# A killed loop's last zqvctl may still be on its way: let it end, so
	# that it does not hook lan0 under the fresh load's own command.
	for ((r = 0; r < 50; r++)); do
		pgrep -x zqvctl >/dev/null || break
		sleep 0.1
	done
	# Nothing left behind: a fresh load carries the traffic again.
	gw_load && zq eth set up0 && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		zq port add lan0 vlan 100
	check_err $? "load after the rounds failed"
	ping_ns cl1 "$SRV_IP" >/dev/null && ping_ns wired "$SRV_IP" >/dev/null
	check_err $? "no traffic after the rounds"
	log_test "hostile: $RACE_ROUNDS rounds of rmmod raced by control commands under traffic"
}

# Only the upstream bound, VXLAN and SoftGRE packets arriving from the
# concentrator as fast as two senders make them (at the lowest priority,
# for the control commands' sake), and rmmod again and again:
# decapsulation must be over before the module goes. On the debug kernel a
# round takes some 10 s.
#
# The kernel switches its ingress static keys on with the first netdev
# ingress hook and off with the last, rewriting the receive path's code
# while the flood runs through it; a once-only key of the send path goes
# off the same way after the boot's first packets. Under TCG such a rewrite
# can leave a vCPU trapping on a stale breakpoint for good, the module
# loaded or not (tc's clsact does it too). So an empty chain on lo holds
# the ingress keys on and one packet of each kind goes first: the rounds
# still hook and unhook under the flood, and no code is rewritten under it.
# A kernel without jump labels keeps its keys in data and needs no chain.
UNLOAD_ROUNDS=20
TIMEOUT_FACTOR[hostile_unload_flood]=2

# Whether the kernel's static keys are jumps in its code.
jump_labels() {
	grep -qw jump_label_lock /proc/kallsyms
}

hostile_unload_flood() {
	local r hold=0 senders
	if jump_labels; then
		hold=1
		if ! modprobe -q nf_tables 2>/dev/null && [ ! -d /sys/module/nf_tables ]; then
			log_test_skip "hostile: $UNLOAD_ROUNDS unloads under a VXLAN and SoftGRE flood" \
				"no nf_tables to hold the ingress keys on"
			return 0
		fi
	fi
	RET=0
	ns_add conc && veth_add up0 conc && ip addr add "$GW_IP/24" dev up0 &&
		ip -n conc addr add "$CONC_IP/24" dev eth0
	check_err $? "setup failed"
	if [ "$hold" = 1 ]; then
		ZQV_UNDO+=("python3 $(dirname "$0")/nft_fill.py remove")
		python3 "$(dirname "$0")/nft_fill.py" fill lo 1
		check_err $? "the chain on lo failed"
	fi
	in_ns conc "${SEND[@]}" --src "$CONC_IP" --dst "$GW_IP" --vni 100 --count 1 &&
		in_ns conc "${SEND[@]}" --src "$CONC_IP" --dst "$GW_IP" --gre --key 20 --tag 20 --count 1
	check_err $? "the first packets failed"
	sleep 1
	bg in_ns conc "${SEND[@]}" --src "$CONC_IP" --dst "$GW_IP" --vni 100 \
		--inner-dst 02:00:00:00:ca:01 --count 0
	senders=("$BG_PID")
	bg in_ns conc "${SEND[@]}" --src "$CONC_IP" --dst "$GW_IP" --gre --key 20 --tag 20 \
		--count 0
	senders+=("$BG_PID")
	for ((r = 1; r <= UNLOAD_ROUNDS; r++)); do
		gw_load && zq eth set up0 && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
			zq tunnel add vlan 20 encap softgre remote "$CONC_IP" key 20
		check_err $? "load and configure failed (round $r)"
		sleep 0.2
		timeout 60 rmmod zqv_brel
		check_err $? "rmmod failed (round $r)"
		echo "round $r done at ${SECONDS}s"
	done
	echo "upstream received $(cat /sys/class/net/up0/statistics/rx_packets) packets in ${SECONDS}s"
	# The chain goes at cleanup, which switches the keys off: not under
	# the flood.
	kill "${senders[@]}" 2>/dev/null
	wait "${senders[@]}" 2>/dev/null
	sleep 1
	log_test "hostile: $UNLOAD_ROUNDS unloads under a VXLAN and SoftGRE flood"
}

run_tests "$@"
