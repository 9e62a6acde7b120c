#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# MTUs: an access interface whose MTU is below the tunnel's gets software
# IPv4 fragments, and the tunnel_mtu cap (load parameter, parameter file,
# zqvctl mtu set) decides the size of the outer packets.
#
#   cl1                      init_net (gateway)              conc
#   | eth0 198.51.100.11 ----| phy0-ap0-v100 (MTU  |         |                     |
#   |   (MTU as the case)    |   as the case)      |  VXLAN  | vx100 198.51.100.1  |
#                            | zqv_brel vlan 100 ==|=========|==                   |
#                            | up0 192.0.2.1 ------|---------| eth0 192.0.2.2      |

ALL_TESTS="mtu_access_below_tunnel mtu_tunnel_cap"

source "$(dirname "$0")/lib.sh"

# mtu_setup ACCESS_MTU [insmod parameters]
mtu_setup() {
	local acc_mtu=$1
	shift
	gw_load "$@" && upstream_add &&
		ip -n conc link add vx100 type vxlan id 100 local "$CONC_IP" remote "$GW_IP" dstport 4789 &&
		ip -n conc link set vx100 up && ip -n conc addr add "$SRV_IP/24" dev vx100 &&
		zq tunnel add vlan 100 encap vxlan remote "$CONC_IP" &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" "$acc_mtu"
}

# Pings from the host to a client behind an MTU of 1000: each must arrive
# as fragments the client reassembles, DF or not.
ACCESS_CASES=(
	"-s 1400|1400 bytes"
	"-s 1400 -M do|1400 bytes with DF"
	"-s 3000|3000 bytes, already fragmented by the host"
)

mtu_access_below_tunnel() {
	local c args what before after
	RET=0
	mtu_setup 1000
	check_err $? "setup failed"
	ping_ns cl1 "$SRV_IP" >/dev/null
	check_err $? "small ping failed"
	for c in "${ACCESS_CASES[@]}"; do
		IFS='|' read -r args what <<<"$c"
		before=$(ip_mib cl1 ReasmOKs)
		# shellcheck disable=SC2086
		ping_ns conc "$CL1_IP" $args
		check_err $? "ping $args failed"
		after=$(ip_mib cl1 ReasmOKs)
		[ "$after" -ge $((before + 3)) ]
		check_err $? "client reassembled $((after - before)) datagrams, not 3"
		log_test "mtu: access MTU 1000 below the tunnel's: $what"
	done
}

# Largest outer IPv4 packet that a 2000-byte ping from cl1 makes on the
# concentrator's link.
max_outer() {
	cap_start up conc eth0 udp dst port 4789 and src host "$GW_IP" || return 1
	in_ns cl1 ping -q -n -c 2 -i 0.2 -w 10 -s 2000 "$SRV_IP" >/dev/null || return 1
	cap_count up -v >/dev/null
	# tcpdump -v: "(tos 0x0, ttl 64, id 1, offset 0, flags [none], proto UDP (17), length N)"
	grep -o 'proto UDP (17), length [0-9]*' /tmp/cap.up.txt | awk '$NF > m { m = $NF } END { print m + 0 }'
}

# How the cap is set, the value, and the effective MTU that follows with a
# 1500-byte upstream link ("-" when the command must be refused).
CAP_CASES=(
	"load|1400|1400"
	"param|1200|1200"
	"zqvctl|1300|1300"
	"param|0|1500"
	"zqvctl|9000|1500"
	"zqvctl|67|-"
	"zqvctl|575|-"
	"zqvctl|576|576"
)

mtu_tunnel_cap() {
	local c how val eff prev prev_eff got m
	RET=0
	for c in "${CAP_CASES[@]}"; do
		IFS='|' read -r how val eff <<<"$c"
		case $how in
		load)
			mtu_setup 1500 tunnel_mtu="$val"
			check_err $? "setup failed"
			ping_ns cl1 "$SRV_IP" >/dev/null
			;;
		param) echo "$val" >/sys/module/zqv_brel/parameters/tunnel_mtu ;;
		zqvctl)
			if [ "$eff" = - ]; then
				zqv_says "$(zq mtu set "$val" 2>&1)" "zqvctl: mtu set: Invalid argument"
				check_err $? "mtu set $val not refused"
				[ "$(cat /sys/module/zqv_brel/parameters/tunnel_mtu)" = "$prev" ] &&
					[ "$(status_val effective_mtu)" = "$prev_eff" ]
				check_err $? "refused value changed the cap"
				log_test "mtu: tunnel_mtu $val refused by zqvctl, cap unchanged"
				continue
			else
				zq mtu set "$val"
				check_err $? "mtu set $val failed"
			fi
			;;
		esac
		[ "$(cat /sys/module/zqv_brel/parameters/tunnel_mtu)" = "$val" ]
		check_err $? "parameter file does not read $val"
		got=$(status_val effective_mtu)
		[ "$got" = "$eff" ] && [ "$(status_val tunnel_mtu)" = "$val" ]
		check_err $? "status: tunnel_mtu $(status_val tunnel_mtu), effective $got"
		grep -qx "eth: up0  link_mtu: 1500  tunnel_mtu: $val  effective: $eff" /proc/net/zqv_brel
		check_err $? "status view: $(sed -n 3p /proc/net/zqv_brel)"
		# The outer packets fit the cap and come close to it: the inner
		# fragments are cut to size.
		if [ "$eff" -ge 576 ]; then
			m=$(max_outer)
			[ "$m" -le "$eff" ] && [ "$m" -gt $((eff - 60)) ]
			check_err $? "largest outer packet $m with effective MTU $eff"
		fi
		log_test "mtu: tunnel_mtu $val set by $how: effective $eff"
		prev=$val prev_eff=$eff
	done
}

run_tests "$@"
