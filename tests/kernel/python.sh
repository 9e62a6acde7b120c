#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Python controller module (python/zqv_brel) against the loaded
# module: each method, its refusals with the errno and the module's
# message, compared with zqvctl's view of the same state
# (python_api.py).
#
#   init_net (gateway)                       conc
#   | up0 192.0.2.1 -------------------------| eth0 192.0.2.2      |
#   | phy0-ap0-v100 --- cl1 eth0             | vx100 198.51.100.1  |
#   | lan0 (port) --- wired eth0

ALL_TESTS="python_config python_macs python_unprivileged python_hooks python_events"

source "$(dirname "$0")/lib.sh"

TOP=$(cd "$(dirname "$0")/../.." && pwd)
API_PY=$TOP/tests/kernel/python_api.py
export PYTHONPATH=$TOP/python


api() {
	/usr/bin/python3 "$API_PY" "$(command -v "$ZQVCTL")" "$@"
}

python_setup() {
	gw_load && ns_add conc && veth_add up0 conc eth0 &&
		ip addr add "$GW_IP/24" dev up0 && ip -n conc addr add "$CONC_IP/24" dev eth0 &&
		ns_add wired && veth_add lan0 wired
}

python_config() {
	local out
	RET=0
	need_py pyroute2 "python: tunnels, upstream, ports, timeout, MTU and refusals" || return
	python_setup
	check_err $? "setup failed"
	out=$(api config)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "python: tunnels, upstream, ports, timeout, MTU and refusals"
}

python_macs() {
	local out mac
	RET=0
	need_py pyroute2 "python: macs() and flush_macs()" || return
	python_setup &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up && ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		zq eth set up0 && zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "setup failed"
	mac=$(in_ns cl1 cat /sys/class/net/eth0/address)
	out=$(api macs "$mac")
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "python: macs() and flush_macs()"
}

python_unprivileged() {
	local out
	RET=0
	need_py pyroute2 "python: reads for anyone, changes refused with EPERM" || return
	python_setup && zq tunnel add vlan 100 encap vlan
	check_err $? "setup failed"
	out=$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$API_PY" \
		"$(command -v "$ZQVCTL")" unprivileged)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "python: reads for anyone, changes refused with EPERM"
}

python_hooks() {
	local out
	RET=0
	need_py pyroute2 "python: hooks() as the status view lists them" || return
	python_setup && zq tunnel add vlan 100 encap vlan && zq port add lan0 vlan 7 &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	out=$(api hooks)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "python: hooks() as the status view lists them"
}

python_events() {
	local out
	RET=0
	need_py pyroute2 "python: events() sees a tunnel added and removed" || return
	python_setup
	check_err $? "setup failed"
	out=$(api events)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "python: events() sees a tunnel added and removed"
}

run_tests "$@"
