#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The module's dumps in a real kernel: rmmod while a MAC dump is half read
# must wait for it; tunnels and MAC entries that stay are neither lost nor
# repeated when others change between the parts of a dump, and a dump that
# may be inconsistent is flagged NLM_F_DUMP_INTR; zqvctl lists 100k MACs.
#
#   cl1 (pktgen, source MACs 02:10:..)   init_net (gateway)
#   | eth0 ----------------------------| phy0-ap0-v100  zqv_brel vlan 100 encap vlan,
#   cl2 (pktgen, source MACs 02:20:..) |                no upstream: frames are
#   | eth0 ----------------------------| phy0-ap1-v100  learned, then dropped
#   dump_reader.py: a dump, one datagram read, the socket held until told

ALL_TESTS="dump_rmmod_during_dump dump_tunnels_changed_between_parts dump_macs_changed_between_parts
	dump_macs_table_grown_between_parts dump_mac_show_100k"

source "$(dirname "$0")/lib.sh"

NMACS=3000

# pktgen_macs NS COUNT BASE: COUNT frames from COUNT source MACs from BASE.
pktgen_macs() {
	local ns=$1 count=$2 base=$3
	in_ns "$ns" bash -c "
		set -e
		pg=/proc/net/pktgen
		echo rem_device_all >\$pg/kpktgend_0
		echo 'add_device eth0' >\$pg/kpktgend_0
		for c in 'count $count' 'src_mac_count $count' 'src_mac $base' \
			'dst_mac ff:ff:ff:ff:ff:ff' 'pkt_size 60' 'delay 0' 'clone_skb 0'; do
			echo \"\$c\" >\$pg/eth0
		done
		echo start >\$pg/pgctrl"
}

num_macs_is() {
	[ "$(status_val num_macs)" = "$1" ]
}

# learn_macs NS COUNT BASE WANT: pktgen_macs until WANT MACs are learned,
# five times at most: a slow kernel drops some of a burst on the veth.
learn_macs() {
	local pass
	for pass in 1 2 3 4 5; do
		pktgen_macs "$1" "$2" "$3" || return 1
		wait_until 10 num_macs_is "$4" && return 0
	done
	return 1
}

# reader_start ARGS: dump_reader.py with ARGS, once it has read the first
# datagram; its first line in READER_FIRST.
reader_start() {
	rm -f /tmp/dump.in /tmp/dump.out /tmp/dump.keys
	mkfifo /tmp/dump.in
	python3 "$(dirname "$0")/dump_reader.py" "$@" </tmp/dump.in >/tmp/dump.out 2>&1 &
	READER_PID=$!
	ZQV_PIDS+=("$READER_PID")
	exec 9>/tmp/dump.in
	wait_until 20 grep -q '^first ' /tmp/dump.out || return 1
	READER_FIRST=$(sed -n 's/^first //p' /tmp/dump.out)
}

# Lets the reader read the rest; its last line in READER_TOTAL.
reader_finish() {
	echo go >&9
	exec 9>&-
	wait_until 60 bash -c "! kill -0 $READER_PID 2>/dev/null" || return 1
	READER_TOTAL=$(tail -n 1 /tmp/dump.out)
	[[ $READER_TOTAL == total* ]]
}

# How many of the reader's keys match the extended regex $1.
keys_matching() {
	grep -Ec -- "$1" /tmp/dump.keys
}

# The reader's count of entries, of distinct ones, and its flag.
reader_counts() {
	read -r _ READ_TOTAL _ READ_UNIQUE _ READ_INTR <<<"$READER_TOTAL"
}

dump_rmmod_during_dump() {
	local out rc macs
	RET=0
	gw_load && zq tunnel add vlan 100 encap vlan && client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	pktgen_macs cl1 "$NMACS" 02:10:00:00:00:00
	check_err $? "pktgen failed"
	macs=$(status_val num_macs)
	[ "$macs" -ge "$NMACS" ]
	check_err $? "$macs MACs learned, want $NMACS"

	reader_start
	check_err $? "dump did not start: $(cat /tmp/dump.out)"
	[ "${READER_FIRST:-0}" -gt 0 ] && [ "$READER_FIRST" -lt "$macs" ]
	check_err $? "first datagram held ${READER_FIRST:-no} of $macs entries"

	out=$(rmmod zqv_brel 2>&1)
	rc=$?
	[ "$rc" -ne 0 ] && grep -q 'in use' <<<"$out"
	check_err $? "rmmod during the dump: exit $rc, '$out'"

	reader_finish
	check_err $? "reader did not finish: $(tail -n 1 /tmp/dump.out)"
	if [ "$rc" -ne 0 ]; then
		[[ $READER_TOTAL == "total $macs unique $macs intr 0" ]]
		check_err $? "dump read in parts: $READER_TOTAL, want $macs entries"
		rmmod zqv_brel
		check_err $? "rmmod after the dump failed"
	fi
	log_test "dump: rmmod refused during a MAC dump, allowed after it"
}

# 300 tunnels read 4 KiB at a time (about 110 a part); between the first
# part and the rest, 20 of the first part's deleted, or deleted and added
# again, or 20 of the last ones deleted. The tunnels that stayed come once
# each, none comes twice, and the dump is flagged.
dump_tunnels_changed_between_parts() {
	local c v stable got
	RET=0
	for c in deleted readded unsent; do
		gw_load
		check_err $? "insmod failed"
		for v in $(seq 1 300); do echo "tunnel add vlan $v encap vlan"; done >/tmp/tunnels.conf
		zq -batch /tmp/tunnels.conf
		check_err $? "300 tunnels not added"

		reader_start --tunnels --bufsize 4096 --keys /tmp/dump.keys
		check_err $? "$c: dump did not start: $(cat /tmp/dump.out)"
		[ "${READER_FIRST:-0}" -gt 20 ] && [ "$READER_FIRST" -lt 150 ]
		check_err $? "$c: first datagram held ${READER_FIRST:-no} of 300 tunnels"
		case $c in
		deleted) seq 1 20 | sed 's/^/tunnel del vlan /' ;;
		readded) seq 1 20 | sed 's/^/tunnel del vlan /'; seq 1 20 | sed 's/.*/tunnel add vlan & encap vlan/' ;;
		unsent) seq 281 300 | sed 's/^/tunnel del vlan /' ;;
		esac >/tmp/change.conf
		zq -batch /tmp/change.conf
		check_err $? "$c: the change failed"
		reader_finish
		check_err $? "$c: reader did not finish: $(tail -n 1 /tmp/dump.out)"

		case $c in
		unsent) seq 1 280 ;;
		*) seq 21 300 ;;
		esac >/tmp/stable
		got=$(grep -Fxf /tmp/stable /tmp/dump.keys | sort -n | uniq -c | awk '$1 == 1' | wc -l)
		[ "$got" -eq "$(wc -l </tmp/stable)" ]
		check_err $? "$c: $got of $(wc -l </tmp/stable) tunnels that stayed came once ($READER_TOTAL)"
		reader_counts
		[ "$READ_UNIQUE" = "$READ_TOTAL" ] && [ "$READ_INTR" = 1 ]
		check_err $? "$c: repeated or not flagged: $READER_TOTAL"
		gw_unload
		check_err $? "rmmod failed"
	done
	log_test "dump: tunnels that stay come once while others change"
}

# 3000 clients on each of two access interfaces; between the first part and
# the rest, one interface goes (and its entries with it) and 100 new clients
# are learned. No entry comes twice. The other interface's entries all come
# unless the dump is flagged, which it is when the entry due next was on
# the interface that went.
dump_macs_changed_between_parts() {
	local stayed note=
	RET=0
	gw_load && zq tunnel add vlan 100 encap vlan &&
		client_add cl1 phy0-ap0-v100 "$CL1_IP" && client_add cl2 phy0-ap1-v100 "$CL2_IP"
	check_err $? "setup failed"
	pktgen_macs cl1 "$NMACS" 02:10:00:00:00:00 && pktgen_macs cl2 "$NMACS" 02:20:00:00:00:00
	check_err $? "pktgen failed"
	wait_until 20 num_macs_is $((2 * NMACS))
	check_err $? "$(status_val num_macs) MACs learned, want $((2 * NMACS))"

	reader_start --bufsize 4096 --keys /tmp/dump.keys
	check_err $? "dump did not start: $(cat /tmp/dump.out)"
	ip link del phy0-ap1-v100 && pktgen_macs cl1 100 02:30:00:00:00:00
	check_err $? "the change failed"
	wait_until 20 num_macs_is $((NMACS + 100))
	check_err $? "$(status_val num_macs) MACs after the change, want $((NMACS + 100))"
	reader_finish
	check_err $? "reader did not finish: $(tail -n 1 /tmp/dump.out)"

	reader_counts
	[ "$READ_UNIQUE" = "$READ_TOTAL" ]
	check_err $? "an entry came twice: $READER_TOTAL"
	stayed=$(keys_matching '^02:10:')
	if [ "$READ_INTR" = 0 ]; then
		[ "$stayed" -eq "$NMACS" ]
		check_err $? "$stayed of $NMACS entries that stayed came, unflagged ($READER_TOTAL)"
	else
		note=" (flagged: the entry due next went)"
	fi
	echo "first part $READER_FIRST, $READER_TOTAL, $stayed of $NMACS that stayed came$note"
	log_test "dump: MAC entries that stay come once while others go and come"
}

# Learning that grows the table between the parts: the kernel's walk starts
# over in the new table, so the dump is flagged, and it misses nothing.
dump_macs_table_grown_between_parts() {
	local stayed
	RET=0
	gw_load && zq tunnel add vlan 100 encap vlan && client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	pktgen_macs cl1 "$NMACS" 02:10:00:00:00:00
	check_err $? "pktgen failed"
	wait_until 20 num_macs_is "$NMACS"
	check_err $? "$(status_val num_macs) MACs learned, want $NMACS"

	reader_start --bufsize 4096 --keys /tmp/dump.keys
	check_err $? "dump did not start: $(cat /tmp/dump.out)"
	pktgen_macs cl1 2000 02:30:00:00:00:00
	check_err $? "pktgen failed"
	wait_until 20 num_macs_is $((NMACS + 2000))
	check_err $? "$(status_val num_macs) MACs after learning, want $((NMACS + 2000))"
	# The table grows in a work item after the insert that fills it.
	sleep 1
	reader_finish
	check_err $? "reader did not finish: $(tail -n 1 /tmp/dump.out)"
	reader_counts
	[ "$READ_INTR" = 1 ]
	check_err $? "not flagged: $READER_TOTAL"
	stayed=$(grep -E '^02:10:' /tmp/dump.keys | sort -u | wc -l)
	[ "$stayed" -eq "$NMACS" ]
	check_err $? "$stayed of $NMACS entries there throughout came ($READER_TOTAL)"
	log_test "dump: a MAC dump across a growth of the table is flagged, misses nothing"
}

# zqvctl mac show of 100000 clients: every one once. The time it took is
# printed, not judged.
dump_mac_show_100k() {
	local n=100000 t0 t1 lines unique
	RET=0
	# More clients than the default cap on learned MACs.
	gw_load max_learned=0 && zq tunnel add vlan 100 encap vlan && client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	learn_macs cl1 "$n" 02:10:00:00:00:00 "$n"
	check_err $? "$(status_val num_macs) MACs learned, want $n"
	t0=$(date +%s.%N)
	zq mac show >/tmp/macs.txt
	check_err $? "mac show failed"
	t1=$(date +%s.%N)
	lines=$(wc -l </tmp/macs.txt)
	unique=$(cut -d' ' -f1 /tmp/macs.txt | sort -u | wc -l)
	[ "$lines" -eq "$n" ] && [ "$unique" -eq "$n" ]
	check_err $? "mac show listed $lines lines, $unique MACs, want $n"
	echo "zqvctl mac show of $n entries: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
	log_test "dump: zqvctl mac show lists 100k MACs once each"
}

run_tests "$@"
