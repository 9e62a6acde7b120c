#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Load and unload of zqv_brel.ko in a real kernel: parameters, log lines,
# the status view, the control family, and that unload leaves no hook,
# family or device reference behind.
#
#   init_net (gateway)                        conc
#   +---------------------------+             +---------------------+
#   | up0 192.0.2.1 (upstream) ------------------ eth0 192.0.2.2      |
#   | phy0-ap0-v100 (access) ---+--+          | vx100 198.51.100.1  |
#   | lan0 (wired port) ---+    |  |          +---------------------+
#   +----------------------|----+  |          cl1
#                          |       +---------- eth0 198.51.100.11
#                          |                  wired
#                          +------------------ eth0
#
# (unload_releases_devices builds all of it; the load tests need nothing.)

ALL_TESTS="load_params module_info unload_removes_everything unload_releases_devices reload_cycles"

source "$(dirname "$0")/lib.sh"

# Parameters given to insmod, and the tunnel_mtu and debug values the
# module must then show.
LOAD_CASES=(
	"|1500|0"
	"tunnel_mtu=1400 debug=1|1400|1"
	"tunnel_mtu=0|0|0"
	"tunnel_mtu=9000 debug=0|9000|0"
)

load_params() {
	local c params mtu dbg log view
	for c in "${LOAD_CASES[@]}"; do
		IFS='|' read -r params mtu dbg <<<"$c"
		klog_mark
		# shellcheck disable=SC2086
		gw_load $params
		check_err $? "insmod $params failed"

		log=$(klog)
		grep -qx 'zqv_brel: hooks initialized (unified ingress)' <<<"$log"
		check_err $? "no 'hooks initialized' line"
		grep -qx 'zqv_brel: module loaded (unified ingress, timeout=300s)' <<<"$log"
		check_err $? "no 'module loaded' line with timeout=300s"

		[ "$(cat /sys/module/zqv_brel/parameters/tunnel_mtu)" = "$mtu" ]
		check_err $? "parameters/tunnel_mtu is not $mtu"
		[ "$(cat /sys/module/zqv_brel/parameters/debug)" = "$dbg" ]
		check_err $? "parameters/debug is not $dbg"
		[ "$(stat -c %a /sys/module/zqv_brel/parameters/tunnel_mtu)" = 644 ] &&
			[ "$(stat -c %a /sys/module/zqv_brel/parameters/debug)" = 644 ]
		check_err $? "parameter files are not mode 0644"

		view=$(cat /proc/net/zqv_brel)
		check_err $? "no /proc/net/zqv_brel"
		[ "$(stat -c %a /proc/net/zqv_brel)" = 444 ]
		check_err $? "/proc/net/zqv_brel is not mode 0444"
		[ "$(head -n 3 <<<"$view")" = "vlan_pkts: 0  vlan_bytes: 0  macs: 0  timeout: 300s
tunnel_tx_pkts: 0  tunnel_tx_bytes: 0
eth: (none)  link_mtu: 0  tunnel_mtu: $mtu  effective: 0" ]
		check_err $? "status view head wrong: $(head -n 3 <<<"$view" | tr '\n' '|')"
		grep -qx 'Tunnels:' <<<"$view" && grep -qx 'Ingress hooks:' <<<"$view" &&
			grep -qx '  VLAN  Type      Remote           Key       Port' <<<"$view" &&
			grep -qx 'MAC                Interface      VLAN  Age(s)' <<<"$view"
		check_err $? "status view lacks a section head"

		[ "$(status_val abi_version)" = 3 ] && [ "$(status_val tunnel_mtu)" = "$mtu" ] &&
			[ "$(status_val eth)" = "(none)" ] && [ "$(status_val effective_mtu)" = 0 ]
		check_err $? "zqvctl status after load: $(zq status | tr '\n' ' ')"

		gw_unload
		check_err $? "rmmod failed"
		log_test "lifecycle: load with '${params:-no parameters}'"
	done
}

# modinfo describes every parameter the loaded module has, and its version
# is the one the module reports.
module_info() {
	local parms p ver
	parms=$(modinfo -F parm "$ZQV_KO")
	check_err $? "modinfo $ZQV_KO failed"
	gw_load
	check_err $? "insmod failed"
	for p in /sys/module/zqv_brel/parameters/*; do
		p=${p##*/}
		# "NAME:DESCRIPTION", and " (TYPE)" when the parameter has one.
		grep -Eq "^$p:[^ (]" <<<"$parms"
		check_err $? "no description of parameter $p: $(grep "^$p:" <<<"$parms")"
	done
	ver=$(modinfo -F version "$ZQV_KO")
	[ -n "$ver" ] && [ "$ver" = "$(status_val version)" ]
	check_err $? "modinfo version '$ver', status version '$(status_val version)'"
	[ "$(cat /sys/module/zqv_brel/version 2>&1)" = "$ver" ]
	check_err $? "/sys/module/zqv_brel/version: $(cat /sys/module/zqv_brel/version 2>&1)"
	gw_unload
	check_err $? "rmmod failed"
	log_test "lifecycle: modinfo describes every parameter and the version"
}

# The family as the kernel's own controller lists it.
genl_family() {
	genl ctrl get name zqv_brel 2>/dev/null
}

unload_removes_everything() {
	local fam log
	gw_load
	fam=$(genl_family)
	check_err $? "genl ctrl does not know family zqv_brel"
	grep -q 'Version: 0x3' <<<"$fam" && grep -q 'max attribs: 41' <<<"$fam"
	check_err $? "family is not version 3 with 41 attributes: $fam"
	# Operations and groups are both "ID-0x..": the operations come first.
	[ "$(sed '/multicast groups/,$d' <<<"$fam" | grep -oE 'ID-0x[0-9a-f]+' | tr '\n' ' ')" = \
		"ID-0x1 ID-0x2 ID-0x3 ID-0x4 ID-0x5 ID-0x6 ID-0x7 ID-0x8 ID-0xa ID-0xb ID-0xc ID-0xd ID-0xe ID-0xf " ]
	check_err $? "family operations are not 1-8 and 10-15"
	sed -n '/multicast groups/,$p' <<<"$fam" | grep -q 'name: events'
	check_err $? "family has no events group: $fam"

	klog_mark
	gw_unload
	check_err $? "rmmod failed"
	log=$(klog)
	[ "$(grep '^zqv_brel: ' <<<"$log")" = "zqv_brel: hooks removed
zqv_brel: module unloaded" ]
	check_err $? "unload log lines: $(tr '\n' '|' <<<"$log")"
	[ ! -e /proc/net/zqv_brel ]
	check_err $? "/proc/net/zqv_brel still there"
	[ ! -e /sys/module/zqv_brel ]
	check_err $? "/sys/module/zqv_brel still there"
	genl_family >/dev/null
	check_fail $? "family zqv_brel still registered"
	[ "$(zq status 2>&1)" = "zqvctl: the zqv_brel module is not loaded (no generic netlink family zqv_brel)" ]
	check_err $? "zqvctl status without the module: $(zq status 2>&1)"
	log_test "lifecycle: unload removes view, family and parameters"
}

# Deleting a device the module held must not wait for a reference.
del_quickly() {
	local dev=$1 pid i
	ip link del "$dev" &
	pid=$!
	for ((i = 0; i < 25; i++)); do
		kill -0 "$pid" 2>/dev/null || { wait "$pid"; return; }
		sleep 0.2
	done
	echo "ip link del $dev still waiting after 5 s"
	return 1
}

unload_releases_devices() {
	local log d
	gw_load
	upstream_add
	check_err $? "upstream setup failed"
	ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 dev eth0 &&
		ip -n conc addr add "$SRV_IP/24" dev vx100 && ip -n conc link set vx100 up
	check_err $? "vxlan peer setup failed"
	zq tunnel add vlan 100 encap vxlan remote "$CONC_IP"
	check_err $? "tunnel add failed"
	client_add cl1 phy0-ap0-v100 "$CL1_IP"
	ns_add wired && veth_add lan0 wired
	zq port add lan0 vlan 100
	check_err $? "port add failed"
	# Traffic fills the route and neighbour cache and the MAC table.
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "ping through the tunnel failed"
	[ "$(status_val num_hooks)" = 2 ]
	check_err $? "expected two hooks: $(zq status | tr '\n' ' ')"

	klog_mark
	gw_unload
	check_err $? "rmmod failed"
	log=$(klog)
	for l in 'zqv_brel: upstream up0 unregistering, tearing down' \
		'zqv_brel: eth ingress hook unregistered' \
		'zqv_brel: ingress hook removed from phy0-ap0-v100' \
		'zqv_brel: ingress hook removed from lan0' \
		'zqv_brel: hooks removed' 'zqv_brel: module unloaded'; do
		grep -qxF "$l" <<<"$log"
		check_err $? "no '$l' at unload"
	done
	for d in up0 phy0-ap0-v100 lan0; do
		del_quickly "$d"
		check_err $? "deleting $d after rmmod waited for a reference"
	done
	log_test "lifecycle: unload drops every device reference"
}

reload_cycles() {
	local i
	for i in 1 2 3; do
		gw_load
		check_err $? "insmod #$i failed"
		zq tunnel add vlan 7 encap vlan && [ "$(zq tunnel show)" = "vlan 7 encap vlan" ]
		check_err $? "tunnel add/show after load #$i"
		gw_unload
		check_err $? "rmmod #$i failed"
	done
	log_test "lifecycle: three load/unload cycles"
}

run_tests "$@"
