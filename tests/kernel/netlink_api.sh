#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The running family against module/zqv_brel.yaml, as the kernel's generic
# netlink controller describes it: the family, its one policy (each
# request attribute's type and limits, nothing else taken), its
# operations (do or dump, admin), its multicast groups, and the byte order
# of the attributes the description marks big-endian, which the policy
# does not show: a tunnel added with them encoded as described must read
# back as meant.
#
#   init_net: zqv_brel loaded, nothing configured.

ALL_TESTS="yaml_family yaml_policy yaml_ops yaml_byte_order yaml_groups"

source "$(dirname "$0")/lib.sh"

YAML=$(cd "$(dirname "$0")/../.." && pwd)/module/zqv_brel.yaml
YAML_PY=$(dirname "$0")/netlink_yaml.py
PY=/usr/bin/python3


desc() {
	"$PY" "$YAML_PY" "$YAML" "$@"
}

# need_py NAME: a SKIP line for test NAME when this root's python lacks
# what the test imports (the other architectures' guest roots).
need_py() {
	/usr/bin/python3 -c 'import yaml' 2>/dev/null && return 0
	log_test_skip "$1" "/usr/bin/python3 has no yaml here"
	return 1
}

yaml_family() {
	local out
	RET=0
	need_py "netlink YAML: family name, version, header and attribute maximum" || return
	gw_load
	check_err $? "load failed"
	out=$(desc family)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "netlink YAML: family name, version, header and attribute maximum"
}

yaml_policy() {
	local out
	RET=0
	need_py "netlink YAML: the policy takes what the request set describes, no more" || return
	gw_load
	check_err $? "load failed"
	out=$(desc policy)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "netlink YAML: the policy takes what the request set describes, no more"
}

yaml_ops() {
	local out
	RET=0
	need_py "netlink YAML: the operations, do or dump, and admin" || return
	gw_load
	check_err $? "load failed"
	out=$(desc ops)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "netlink YAML: the operations, do or dump, and admin"
}

# Values whose bytes differ when swapped; zqvctl decodes them on its own.
yaml_byte_order() {
	local out want got
	RET=0
	need_py "netlink YAML: big-endian and host-order attributes as described" || return
	gw_load
	check_err $? "load failed"
	out=$(desc add-tunnel 100 192.0.2.2 198.51.100.7 16909060 4789)
	check_err $? "$out"
	want="vlan 100 encap vxlan remote 192.0.2.2 local 198.51.100.7 key 16909060 port 4789"
	got=$(zq tunnel show)
	[ "$got" = "$want" ]
	check_err $? "tunnel show: '$got', not '$want'"
	grep -qE '^  100 +vxlan +192\.0\.2\.2 +16909060 +4789$' /proc/net/zqv_brel
	check_err $? "status view: $(grep -A3 -i tunnel /proc/net/zqv_brel | tr '\n' ';')"
	log_test "netlink YAML: big-endian and host-order attributes as described"
}

yaml_groups() {
	local out
	RET=0
	need_py "netlink YAML: the multicast groups" || return
	gw_load
	check_err $? "load failed"
	out=$(desc groups)
	check_err $? "$(tr '\n' ';' <<<"$out")"
	log_test "netlink YAML: the multicast groups"
}

run_tests "$@"
