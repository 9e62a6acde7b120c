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

# yaml_desc NAME WHAT...: test NAME passes when the YAML tool's WHAT
# comparison against the loaded module finds nothing.
yaml_desc() {
	local name=$1 out
	shift
	RET=0
	need_py yaml "$name" || return
	gw_load
	check_err $? "load failed"
	out=$(desc "$@")
	check_err $? "$(tr '
' ';' <<<"$out")"
	log_test "$name"
}

yaml_family() {
	yaml_desc "netlink YAML: family name, version, header and attribute maximum" family
}

yaml_policy() {
	yaml_desc "netlink YAML: the policy takes what the request set describes, no more" policy
}

yaml_ops() {
	yaml_desc "netlink YAML: the operations, do or dump, and admin" ops
}

# Values whose bytes differ when swapped; zqvctl decodes them on its own.
yaml_byte_order() {
	local out want got
	RET=0
	need_py yaml "netlink YAML: big-endian and host-order attributes as described" || return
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
	yaml_desc "netlink YAML: the multicast groups" groups
}

run_tests "$@"
