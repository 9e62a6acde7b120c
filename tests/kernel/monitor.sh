#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# zqvctl monitor over the module's events group: each change made by a
# command, by an interface coming or going, or by a client's frame shows as
# one JSON line, in order, to an unprivileged listener.
#
#   cl1                  init_net (gateway)             conc
#   | eth0 ------------| wlan1-v100 (access) |        |                  |
#   cl2                |  zqv_brel vlan 100  |        |                  |
#   | eth0 (cl1's MAC)-| lan1 (wired port)   |        |                  |
#                      | up0 192.0.2.1 ------|--------| eth0 192.0.2.2   |
#   zqvctl -j monitor, as nobody, into a file

ALL_TESTS="monitor_events"

source "$(dirname "$0")/lib.sh"

MON_OUT=/tmp/monitor.out

# One ARP request from client namespace $1: a frame the gateway learns.
arp_from() {
	in_ns "$1" ping -q -n -c 1 -w 1 "$SRV_IP" >/dev/null 2>&1
	return 0
}

# The monitor's lines from line $1 on contain $2 exactly, within 5 s.
mon_has() {
	wait_until 5 eval "tail -n +$1 $MON_OUT | grep -qxF -- '$2'"
}

monitor_events() {
	local pid mac n i rc
	local -a acts wants
	RET=0
	gw_load && upstream_add && ns_add cl1 cl2
	check_err $? "setup failed"

	: >"$MON_OUT" && chmod 666 "$MON_OUT"
	bg "${NOBODY[@]}" sh -c 'exec "$0" -j monitor all >>"$1"' "$ZQVCTL" "$MON_OUT"
	pid=$BG_PID
	# Joined once a flush shows.
	for ((i = 0; i < 25; i++)); do
		zq mac flush
		grep -q '"event":"flush"' "$MON_OUT" && break
		sleep 0.2
	done
	grep -q '"event":"flush"' "$MON_OUT"
	check_err $? "the monitor heard nothing"

	mac=02:00:5e:aa:00:01
	acts=(
		"zq tunnel add vlan 100 encap vxlan remote $CONC_IP"
		"zq tunnel add vlan 100 encap vxlan remote $CONC_IP key 100 port 4789"
		"veth_add wlan1-v100 cl1 && ip -n cl1 link set eth0 address $mac &&
			ip -n cl1 addr add $CL1_IP/24 dev eth0"
		"arp_from cl1"
		"veth_add lan1 cl2 && ip -n cl2 link set eth0 address $mac &&
			ip -n cl2 addr add $CL2_IP/24 dev eth0 && zq port add lan1 vlan 100"
		"arp_from cl2"
		"zq mac flush"
		"arp_from cl2 && zq port del lan1"
		"ip link del wlan1-v100"
		"ip link del up0"
		"veth_add up0 conc && ip addr add $GW_IP/24 dev up0"
		"zq tunnel del vlan 100"
	)
	wants=(
		'{"object":"tunnel","event":"add","vlan":100,"encap":"vxlan","remote":"192.0.2.2","local":null,"key":100,"port":4789}'
		'{"object":"tunnel","event":"change","vlan":100,"encap":"vxlan","remote":"192.0.2.2","local":null,"key":100,"port":4789}'
		'{"object":"port","event":"add","dev":"wlan1-v100","vlan":100,"kind":"access","mtu":1500}'
		'{"object":"mac","event":"learn","mac":"'$mac'","dev":"wlan1-v100","vlan":100,"events_lost":0}'
		'{"object":"port","event":"add","dev":"lan1","vlan":100,"kind":"port","mtu":1500}'
		'{"object":"mac","event":"move","mac":"'$mac'","dev":"lan1","vlan":100,"events_lost":0}'
		'{"object":"mac","event":"flush","events_lost":0}'
		'{"object":"port","event":"del","dev":"lan1","vlan":100,"kind":"port","mtu":1500}'
		'{"object":"port","event":"del","dev":"wlan1-v100","vlan":100,"kind":"access","mtu":1500}'
		'{"object":"eth","event":"lost","dev":"up0","mtu":1500}'
		'{"object":"eth","event":"bound","dev":"up0","mtu":1500}'
		'{"object":"tunnel","event":"del","vlan":100}'
	)
	for i in "${!acts[@]}"; do
		n=$(($(wc -l <"$MON_OUT") + 1))
		eval "${acts[$i]}"
		check_err $? "step $i failed: ${acts[$i]}"
		mon_has "$n" "${wants[$i]}"
		check_err $? "step $i: no line ${wants[$i]}; got: $(tail -n +"$n" "$MON_OUT" | tr '\n' '|')"
	done
	# The client learned again on lan1 goes with its port.
	grep -qxF '{"object":"mac","event":"del","mac":"'$mac'","dev":"lan1","vlan":100,"events_lost":0}' "$MON_OUT"
	check_err $? "no MAC removal with the port"

	kill -TERM "$pid"
	wait "$pid"
	rc=$?
	[ "$rc" = 0 ]
	check_err $? "monitor exited $rc on SIGTERM"
	log_test "monitor: tunnel, port, upstream and MAC events as JSON lines"
}

run_tests "$@"
