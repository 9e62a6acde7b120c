#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# zqvctl over the real generic netlink family: every command, its text and
# JSON output, the kernel's refusals, CAP_NET_ADMIN, and the family being
# visible only in the initial namespace.
#
#   init_net (gateway)                       conc
#   | up0 192.0.2.1 -------------------------| eth0 192.0.2.2 |
#   | phy0-ap0-v5 --- cl1 eth0 198.51.100.11
#   | lan0 (port) --- wired eth0

ALL_TESTS="control_commands control_json control_permissions control_other_netns"

source "$(dirname "$0")/lib.sh"

control_setup() {
	gw_load && upstream_add && client_add cl1 phy0-ap0-v5 "$CL1_IP" &&
		ns_add wired && veth_add lan0 wired
}

# In order: exit status, combined output (\n for newlines), command line.
# Configuration commands print nothing; refusals name the errno.
COMMAND_CASES=(
	"0||tunnel add vlan 100 encap vxlan remote $CONC_IP"
	"0|vlan 100 encap vxlan remote $CONC_IP key 100 port 4789|tunnel show"
	"0||tunnel add vlan 20 port 4790 key 7 local $GW_IP remote $CONC_IP encap softgre"
	"0||tunnel add vlan 5 encap vlan remote 192.0.2.9"
	"0||tunnel add vlan 6 encap none"
	"0||tunnel add vlan 7 encap gre-udp remote $CONC_IP"
	"0||tunnel add vlan 100 encap vxlan remote $ROGUE_IP key 5000"
	"0|vlan 5 encap vlan\nvlan 6 encap none\nvlan 7 encap gre-udp remote $CONC_IP\nvlan 20 encap softgre remote $CONC_IP local $GW_IP key 7 port 4790\nvlan 100 encap vxlan remote $ROGUE_IP key 5000 port 4789|tunnel show"
	"1|zqvctl: tunnel add: Invalid argument|tunnel add vlan 9 encap 5"
	"1|zqvctl: tunnel add: Invalid argument|tunnel add vlan 9 encap vxlan"
	"0||tunnel del vlan 6"
	"1|zqvctl: tunnel del: No such file or directory|tunnel del vlan 6"
	"1|zqvctl: eth set: No such device|eth set nosuch0"
	"0||eth set up0"
	"0||port add lan0 vlan 5"
	"1|zqvctl: port add: File exists|port add lan0 vlan 5"
	"1|zqvctl: port add: File exists|port add phy0-ap0-v5 vlan 5"
	"1|zqvctl: port add: Invalid argument|port add up0 vlan 5"
	"1|zqvctl: port add: No such device|port add nosuch0 vlan 5"
	"1|zqvctl: eth set: Invalid argument|eth set lan0"
	"0||port del lan0"
	"0||port del lan0"
	"1|zqvctl: port del: No such device|port del nosuch0"
	"1|zqvctl: mac timeout: Invalid argument|mac timeout 0"
	"0||mac timeout 120"
	"1|zqvctl: mtu set: Invalid argument|mtu set 1"
	"0||mtu set 1400"
	"0||mac flush"
	"0||diag create vlan 77"
	"1|zqvctl: diag create: File exists|diag create vlan 77"
	"0||diag destroy vlan 77"
	"0||diag destroy vlan 77"
	"0||tunnel del vlan 7"
)

control_commands() {
	local c rc want cmd out got
	RET=0
	control_setup
	check_err $? "setup failed"
	ZQV_DEVS+=(zqv-v77)
	for c in "${COMMAND_CASES[@]}"; do
		IFS='|' read -r rc want cmd <<<"$c"
		# shellcheck disable=SC2086
		out=$(zq $cmd 2>&1)
		got=$?
		[ "$got" = "$rc" ] && zqv_says "$out" "$(printf '%b' "$want")"
		check_err $? "zqvctl $cmd: exit $got, output '$out'"
	done
	log_test "control: every command, its output and refusals"

	# What the commands left, as status and the status view show it.
	ping_ns cl1 198.51.100.1 -c 1 -w 2 >/dev/null
	[ "$(zq status | cut -d: -f1 | tr '\n' ' ')" = "mac_timeout vlan_pkts vlan_bytes eth num_macs num_tunnels num_hooks tunnel_tx_pkts tunnel_tx_bytes link_mtu tunnel_mtu effective_mtu version git_hash abi_version mac_refused events_lost " ]
	check_err $? "status names: $(zq status | cut -d: -f1 | tr '\n' ' ')"
	[ "$(status_val mac_timeout)" = 120 ] && [ "$(status_val eth)" = up0 ] &&
		[ "$(status_val num_tunnels)" = 3 ] && [ "$(status_val num_hooks)" = 1 ] &&
		[ "$(status_val tunnel_mtu)" = 1400 ] && [ "$(status_val effective_mtu)" = 1400 ] &&
		[ "$(status_val num_macs)" = 1 ] && [ "$(status_val abi_version)" = 3 ]
	check_err $? "status: $(zq status | tr '\n' ' ')"
	[ -n "$(status_val version)" ] && [ -n "$(status_val git_hash)" ]
	check_err $? "no version or git hash"
	grep -q 'timeout: 120s$' /proc/net/zqv_brel && grep -qx '  phy0-ap0-v5 (vlan 5)' /proc/net/zqv_brel &&
		grep -qE "^  20    softgre   $CONC_IP  7         4790$" /proc/net/zqv_brel
	check_err $? "status view: $(cat /proc/net/zqv_brel)"
	zq mac show | grep -qE "^$(in_ns cl1 cat /sys/class/net/eth0/address) dev phy0-ap0-v5 age [0-9]+ vlan 5$"
	check_err $? "mac show: $(zq mac show)"
	log_test "control: status, status view and mac show agree"
}

control_json() {
	local mac
	RET=0
	control_setup &&
		zq tunnel add vlan 5 encap vlan && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		ping_ns cl1 198.51.100.1 -c 1 -w 2 >/dev/null
	mac=$(in_ns cl1 cat /sys/class/net/eth0/address)
	[ "$(zq -j tunnel show)" = "[{\"vlan\":5,\"encap\":\"vlan\",\"remote\":null,\"local\":null,\"key\":null,\"port\":null},{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"$CONC_IP\",\"local\":null,\"key\":100,\"port\":4789}]" ]
	check_err $? "tunnel show -j: $(zq -j tunnel show)"
	zq -j mac show | python3 -c "
import json, sys
m = json.load(sys.stdin)
assert len(m) == 1 and m[0]['mac'] == '$mac' and m[0]['dev'] == 'phy0-ap0-v5'
assert m[0]['vlan'] == 5 and isinstance(m[0]['age'], int), m"
	check_err $? "mac show -j: $(zq -j mac show)"
	zq -json status | python3 -c "
import json, sys
s = json.load(sys.stdin)
want = 'mac_timeout vlan_pkts vlan_bytes eth num_macs num_tunnels num_hooks tunnel_tx_pkts tunnel_tx_bytes link_mtu tunnel_mtu effective_mtu version git_hash abi_version mac_refused eth_wanted events_lost'
assert list(s) == want.split(), list(s)
assert s['eth'] == 'up0' and s['num_tunnels'] == 2 and s['num_hooks'] == 1 and s['abi_version'] == 3, s
assert s['vlan_pkts'] >= 1 and s['link_mtu'] == 1500, s"
	check_err $? "status -j: $(zq -j status)"
	zq tunnel del vlan 5 && zq tunnel del vlan 100 && zq mac flush
	[ "$(zq -j tunnel show)" = "[]" ] && [ "$(zq -j mac show)" = "[]" ] && [ -z "$(zq tunnel show)" ]
	check_err $? "empty dumps: '$(zq -j tunnel show)' '$(zq -j mac show)'"
	log_test "control: JSON output of status, tunnel show and mac show"
}

# Who runs zqvctl without CAP_NET_ADMIN.
PRINCIPALS=(
	"setpriv --inh-caps=-all --bounding-set=-net_admin|root without CAP_NET_ADMIN"
	"setpriv --reuid=65534 --regid=65534 --clear-groups|uid 65534"
)

# Commands and whether they need CAP_NET_ADMIN.
PERM_CASES=(
	"read|status"
	"read|tunnel show"
	"read|mac show"
	"admin|tunnel add vlan 9 encap vlan"
	"admin|tunnel del vlan 5"
	"admin|eth set up0"
	"admin|port add lan0 vlan 5"
	"admin|port del lan0"
	"admin|mac flush"
	"admin|mac timeout 60"
	"admin|mtu set 1400"
	"admin|diag create vlan 78"
	"admin|diag destroy vlan 78"
)

control_permissions() {
	local p who what c kind cmd out rc w1 w2
	control_setup && zq tunnel add vlan 5 encap vlan
	ZQV_DEVS+=(zqv-v78)
	for p in "${PRINCIPALS[@]}"; do
		IFS='|' read -r who what <<<"$p"
		RET=0
		for c in "${PERM_CASES[@]}"; do
			IFS='|' read -r kind cmd <<<"$c"
			# shellcheck disable=SC2086
			out=$($who "$ZQVCTL" $cmd 2>&1)
			rc=$?
			if [ "$kind" = read ]; then
				[ "$rc" = 0 ]
			else
				read -r w1 w2 _ <<<"$cmd"
				[ "$rc" = 1 ] && zqv_says "$out" "zqvctl: $w1 $w2: Operation not permitted"
			fi
			check_err $? "$what: zqvctl $cmd: exit $rc, '$out'"
		done
		# Nothing the refused commands asked for happened.
		[ "$(zq tunnel show)" = "vlan 5 encap vlan" ] && [ ! -e /sys/class/net/zqv-v78 ] &&
			[ "$(status_val num_hooks)" = 1 ] && [ "$(status_val mac_timeout)" = 300 ]
		check_err $? "a refused command changed something: $(zq status | tr '\n' ' ')"
		log_test "control: $what: reads work, admin commands get EPERM"
	done
}

control_other_netns() {
	RET=0
	control_setup
	[ "$(in_ns cl1 "$ZQVCTL" status 2>&1)" = "zqvctl: no generic netlink family zqv_brel in this network namespace (the module serves the initial one only)" ]
	check_err $? "status from cl1: $(in_ns cl1 "$ZQVCTL" status 2>&1)"
	zq status >/dev/null
	check_err $? "status from init_net failed"
	log_test "control: family only in the initial namespace"
}

run_tests "$@"
