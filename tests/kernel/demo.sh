#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The demo that scripts/demo runs in the guest, not part of the suite: the
# real module between clients on access points and a concentrator, VLAN 10
# in VLAN mode and VLAN 20 in VXLAN, with what an operator would look at.
# It narrates on standard output; its captures go to $ZQV_RESULTS/demo.
#
#   laptop                  init_net (gateway)               conc
#   | eth0 10.0.10.5 -------| phy0-ap0-v10          |        |                       |
#   phone                   |  vlan 10: encap vlan  | tagged | eth0.10 10.0.10.1     |
#   | eth0 10.0.20.7 -------| phy0-ap0-v20          |        |                       |
#   tablet (joins later)    |  vlan 20: encap vxlan | VXLAN  | vx20 10.0.20.1        |
#   | eth0 10.0.20.8 -------| wlan1-v20    =========|========|== (VNI 20, port 4789) |
#                           | up0 192.0.2.1 --------|--------| eth0 192.0.2.2        |

ALL_TESTS="demo"

source "$(dirname "$0")/lib.sh"

V10_SRV=10.0.10.1
LAPTOP_IP=10.0.10.5
V20_SRV=10.0.20.1
PHONE_IP=10.0.20.7
TABLET_IP=10.0.20.8
PCAPS=$ZQV_RESULTS/demo

step() {
	printf '\n== %s\n' "$*"
}

# The command line as the operator would type it.
cmdline() {
	local line="$*"
	printf '$ %s\n' "${line//$ZQVCTL/zqvctl}"
}

# show CMD...: the command line, then what it prints.
show() {
	cmdline "$@"
	"$@" 2>&1
}

# optional CMD...: as show, but a zqvctl without the option or object
# (other work, not merged here yet) gets a note and the demo goes on.
optional() {
	local out rc
	cmdline "$@"
	out=$("$@" 2>&1)
	rc=$?
	if [ "$rc" -ne 0 ] && grep -Eq "^zqvctl: unknown (option|object|command)" <<<"$out"; then
		echo "  (this zqvctl has no such command yet: $(head -n 1 <<<"$out"); skipped)"
		return 0
	fi
	printf '%s\n' "$out"
	return "$rc"
}

pings() {
	local ns=$1 dst=$2 out rc
	printf '$ ip netns exec %s ping -c 3 %s\n' "$ns" "$dst"
	out=$(ping_ns "$ns" "$dst")
	rc=$?
	grep -E 'packets transmitted|rtt' <<<"$out"
	return "$rc"
}

# tcp_flow CLIENT_NS [-R]: iperf3 for 2 seconds from the client to the host
# behind the concentrator (with -R the other way); its summary lines.
tcp_flow() {
	local cns=$1 out rc
	shift
	bg in_ns conc iperf3 -s -1 -B "$V20_SRV" >/dev/null 2>&1
	wait_until 5 bash -c "ip netns exec conc ss -ltn | grep -q ':5201 '" || return 1
	cmdline ip netns exec "$cns" iperf3 -c "$V20_SRV" -t 2 "$@"
	out=$(in_ns "$cns" timeout 30 iperf3 -c "$V20_SRV" -t 2 -f m "$@" 2>&1)
	rc=$?
	wait "$BG_PID" 2>/dev/null
	grep -E 'sender|receiver|error' <<<"$out"
	[ "$rc" -eq 0 ] && grep -q receiver <<<"$out"
}

# The monitor while the tablet joins: its access interface gets hooked,
# its first frame teaches the gateway its MAC. A few events or 10 seconds.
monitor_join() {
	local mon=/tmp/demo-monitor.txt pid rc=0
	: >"$mon"
	# Line-buffered, since it is stopped by a signal.
	bg timeout 10 stdbuf -oL "$ZQVCTL" monitor >"$mon" 2>&1
	pid=$BG_PID
	sleep 1
	printf '$ zqvctl monitor   (in the background)\n'
	client_add tablet wlan1-v20 "$TABLET_IP" || rc=1
	pings tablet "$V20_SRV" || rc=1
	wait_until 5 bash -c "[ \$(wc -l <$mon) -ge 3 ] || ! kill -0 $pid 2>/dev/null"
	kill "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
	if grep -Eq "^zqvctl: unknown (option|object|command)" "$mon"; then
		echo "  (this zqvctl has no monitor yet: $(head -n 1 "$mon"); skipped)"
	else
		echo "what zqvctl monitor printed meanwhile:"
		head -n 12 "$mon"
	fi
	return "$rc"
}

demo() {
	local t
	RET=0
	mkdir -p "$PCAPS"
	klog_mark

	step "loading zqv_brel.ko and binding the upstream interface up0"
	printf '$ insmod zqv_brel.ko\n$ zqvctl eth set up0\n'
	gw_load && upstream_add
	check_err $? "loading the module or binding up0 failed"
	show "$ZQVCTL" -V

	step "the concentrator: eth0.10 (802.1Q) and vx20 (the kernel's vxlan, VNI 20)"
	show ip -n conc link add link eth0 name eth0.10 type vlan id 10 &&
		ip -n conc link set eth0.10 up && ip -n conc addr add "$V10_SRV/24" dev eth0.10 &&
		show ip -n conc link add vx20 type vxlan id 20 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx20 up && ip -n conc addr add "$V20_SRV/24" dev vx20
	check_err $? "concentrator setup failed"

	step "tunnels: VLAN 10 in VLAN mode, VLAN 20 in VXLAN to $CONC_IP"
	show "$ZQVCTL" tunnel add vlan 10 encap vlan &&
		show "$ZQVCTL" tunnel add vlan 20 encap vxlan remote "$CONC_IP"
	check_err $? "tunnel add failed"
	show "$ZQVCTL" tunnel show

	step "clients: the laptop on phy0-ap0-v10, the phone on phy0-ap0-v20"
	client_add laptop phy0-ap0-v10 "$LAPTOP_IP" && client_add phone phy0-ap0-v20 "$PHONE_IP"
	check_err $? "client setup failed"
	cap_start upstream conc eth0 && cap_start phone phone eth0 && cap_start laptop laptop eth0
	check_err $? "captures failed to start"
	echo "capturing on the concentrator's link and on the clients' (tcpdump)"

	step "ping both ways: VLAN 10 leaves up0 tagged, VLAN 20 in VXLAN"
	pings laptop "$V10_SRV" && pings conc "$LAPTOP_IP" &&
		pings phone "$V20_SRV" && pings conc "$PHONE_IP"
	check_err $? "a ping failed"

	step "a client joins VLAN 20 while zqvctl monitor listens"
	monitor_join
	check_err $? "the tablet's join failed"

	step "a broadcast from the concentrator reaches both VLAN 20 clients"
	in_ns phone sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	in_ns tablet sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0
	printf '$ ip netns exec conc ping -b -c 2 10.0.20.255\n'
	in_ns conc ping -n -b -c 2 -i 0.3 -w 5 10.0.20.255 2>&1 | grep -E 'bytes from|transmitted'

	for t in upstream phone laptop; do
		cap_count "$t" >/dev/null
	done
	cp /tmp/cap.upstream.pcap "$PCAPS/upstream.pcap"
	cp /tmp/cap.phone.pcap "$PCAPS/access-phone.pcap"
	cp /tmp/cap.laptop.pcap "$PCAPS/access-laptop.pcap"
	step "the captures: VXLAN and 802.1Q on the concentrator's link (first lines)"
	tcpdump -nn -e -r "$PCAPS/upstream.pcap" 2>/dev/null | grep -m 3 'vlan 10,'
	# Each VXLAN packet's inner frame comes on the line after it.
	tcpdump -nn -r "$PCAPS/upstream.pcap" 2>/dev/null | grep -m 3 -A 1 'vni 20' | grep -v '^--$'

	step "a TCP flow for 2 seconds each way (iperf3, phone <-> host behind the concentrator)"
	tcp_flow phone && tcp_flow phone -R
	check_err $? "the TCP flow failed"

	step "what the gateway shows"
	show "$ZQVCTL" status
	optional "$ZQVCTL" -s status
	optional "$ZQVCTL" -s tunnel show
	show "$ZQVCTL" mac show
	show cat /proc/net/zqv_brel

	step "the module's kernel log lines (journalctl -k, dmesg)"
	klog | grep '^zqv_brel: '

	log_test "demo: traffic both ways through the module, VLAN mode and VXLAN"
}

run_tests "$@"
