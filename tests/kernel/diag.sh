#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Diagnostic pairs: the module runs the real /sbin/ip through the
# user-mode helper to make zqv-vVLAN (an access interface of the VLAN) and
# zqv-ns-vVLAN, whose MAC comes from the upstream interface's MAC and the
# VLAN id.
#
#   diag                       init_net (gateway)             conc
#   | zqv-ns-v5 198.51.100.21 -| zqv-v5 (hooked, vlan 5) |     |                         |
#                              |  zqv_brel vlan 5 encap  |     | eth0.5 198.51.100.1     |
#                              |  vlan                   |     |                         |
#                              | up0 --------------------|-----| eth0                    |

ALL_TESTS="diag_create_destroy diag_anchor diag_traffic"

source "$(dirname "$0")/lib.sh"

# The peer MAC of VLAN $1 as the upstream MAC $2 gives it, without the three
# bytes of the module's fixed prefix.
peer_mac_tail() {
	local vlan=$1 a
	IFS=: read -ra a <<<"$2"
	printf '%02x:%02x:%02x' $((16#${a[3]})) $((16#${a[4]} ^ (vlan >> 8))) $((16#${a[5]} ^ (vlan & 255)))
}

dev_attr() {
	cat "/sys/class/net/$1/$2"
}

DIAG_VLANS="5 258 4094"

diag_create_destroy() {
	local vlan up_mac mac prefix first_prefix log
	RET=0
	gw_load && upstream_add
	check_err $? "setup failed"
	up_mac=$(dev_attr up0 address)
	for vlan in $DIAG_VLANS; do
		ZQV_DEVS+=("zqv-v$vlan")
		klog_mark
		zq diag create vlan "$vlan"
		check_err $? "diag create vlan $vlan failed"
		[ -e "/sys/class/net/zqv-v$vlan" ] && [ -e "/sys/class/net/zqv-ns-v$vlan" ]
		check_err $? "pair for vlan $vlan missing"
		[ "$(dev_attr "zqv-v$vlan" mtu)" = 1400 ] && [ "$(dev_attr "zqv-ns-v$vlan" mtu)" = 1400 ]
		check_err $? "MTUs $(dev_attr "zqv-v$vlan" mtu)/$(dev_attr "zqv-ns-v$vlan" mtu)"
		ip link show "zqv-v$vlan" | grep -q '[<,]UP[,>]' && ! ip link show "zqv-ns-v$vlan" | grep -q '[<,]UP[,>]'
		check_err $? "host end not up or peer end up"

		mac=$(dev_attr "zqv-ns-v$vlan" address)
		prefix=${mac:0:8}
		[ "${mac:9}" = "$(peer_mac_tail "$vlan" "$up_mac")" ]
		check_err $? "peer MAC $mac does not derive from $up_mac and vlan $vlan"
		(((16#${mac:0:2} & 1) == 0))
		check_err $? "peer MAC $mac is multicast"
		[ -z "${first_prefix-}" ] || [ "$prefix" = "$first_prefix" ]
		check_err $? "prefix $prefix differs from $first_prefix"
		first_prefix=$prefix
		log=$(klog)
		grep -qx "zqv_brel: zqv-ns-v$vlan assigned $mac" <<<"$log" &&
			grep -qx "zqv_brel: diag veth created: zqv-v$vlan + zqv-ns-v$vlan (vlan $vlan, mtu 1400)" <<<"$log"
		check_err $? "create log: $(grep zqv_brel <<<"$log" | tr '\n' '|')"

		zqv_says "$(zq diag create vlan "$vlan" 2>&1)" "zqvctl: diag create: File exists"
		check_err $? "second create not refused"

		klog_mark
		zq diag destroy vlan "$vlan"
		check_err $? "diag destroy failed"
		[ ! -e "/sys/class/net/zqv-v$vlan" ] && [ ! -e "/sys/class/net/zqv-ns-v$vlan" ]
		check_err $? "pair for vlan $vlan still there"
		klog | grep -qx "zqv_brel: diag veth destroyed: zqv-v$vlan (vlan $vlan)"
		check_err $? "no destroy line"
		zq diag destroy vlan "$vlan" && klog | grep -qx "zqv_brel: zqv-v$vlan already gone (idempotent destroy)"
		check_err $? "second destroy not idempotent"
		log_test "diag: vlan $vlan created, addressed and destroyed"
	done
}

# Bound to the same upstream, a reload gives the same peer MAC; without an
# upstream each load picks a random anchor.
diag_anchor() {
	local m1 m2 r1 r2
	RET=0
	ZQV_DEVS+=(zqv-v9)
	gw_load && upstream_add && zq diag create vlan 9 && m1=$(dev_attr zqv-ns-v9 address) &&
		zq diag destroy vlan 9 && gw_unload &&
		gw_load && zq eth set up0 && zq diag create vlan 9 && m2=$(dev_attr zqv-ns-v9 address) &&
		zq diag destroy vlan 9 && gw_unload
	check_err $? "create/destroy with an upstream failed"
	[ "$m1" = "$m2" ]
	check_err $? "peer MAC changed across a reload: $m1, $m2"
	gw_load && zq diag create vlan 9 && r1=$(dev_attr zqv-ns-v9 address) &&
		zq diag destroy vlan 9 && gw_unload &&
		gw_load && zq diag create vlan 9 && r2=$(dev_attr zqv-ns-v9 address) && zq diag destroy vlan 9
	check_err $? "create/destroy without an upstream failed"
	# Three random bytes: equal by chance once in 16 million runs.
	[ "${r1:9}" != "${r2:9}" ] && [ "${r1:9}" != "${m1:9}" ]
	check_err $? "random anchors gave $r1 and $r2 (upstream-derived $m1)"
	log_test "diag: peer MAC stable across reloads with one upstream"
}

diag_traffic() {
	local log
	RET=0
	gw_load && upstream_add &&
		ip -n conc link add link eth0 name eth0.5 type vlan id 5 && ip -n conc link set eth0.5 up &&
		ip -n conc addr add "$SRV_IP/24" dev eth0.5 && zq tunnel add vlan 5 encap vlan
	check_err $? "setup failed"
	ZQV_DEVS+=(zqv-v5)
	klog_mark
	zq diag create vlan 5
	check_err $? "diag create failed"
	log=$(klog)
	# Hooked as it registers, before the helper sets its MTU.
	grep -qx 'zqv_brel: wlan interface zqv-v5 registered (vlan 5)' <<<"$log" &&
		grep -qx 'zqv_brel: ingress hook registered on zqv-v5 (vlan 5, mtu 1500)' <<<"$log" &&
		grep -qx 'zqv_brel: zqv-v5 mtu changed 1500 -> 1400' <<<"$log"
	check_err $? "host end not hooked: $(grep zqv_brel <<<"$log" | tr '\n' '|')"
	ns_add diag && ip link set zqv-ns-v5 netns diag && ip -n diag link set zqv-ns-v5 up &&
		ip -n diag addr add 198.51.100.21/24 dev zqv-ns-v5
	check_err $? "moving the peer end failed"
	ping_ns diag "$SRV_IP" && ping_ns conc 198.51.100.21
	check_err $? "ping over the diagnostic pair failed"
	zq diag destroy vlan 5
	check_err $? "destroy with the peer in another namespace failed"
	[ ! -e /sys/class/net/zqv-v5 ] && [ "$(status_val num_hooks)" = 0 ]
	check_err $? "host end or its hook left after destroy"
	log_test "diag: pair carries VLAN 5 traffic as an access interface"
}

run_tests "$@"
