#!/bin/bash
# rmmod while a MAC dump is half read: the dump must pin the module, so
# rmmod fails with "in use" until the reader has finished and closed its
# socket; then rmmod succeeds and the kernel has nothing to report.
#
#   cl1 (pktgen, 3000 source MACs)    init_net (gateway)
#   | eth0 --------------------------| phy0-ap0-v100  zqv_brel vlan 100 encap vlan,
#                                    |                no upstream: frames are
#                                    |                learned, then dropped
#   dump_reader.py: DUMP_MACS, reads one datagram, holds the socket

ALL_TESTS="dump_rmmod_during_dump"

source "$(dirname "$0")/lib.sh"

NMACS=3000

pktgen_macs() {
	in_ns cl1 bash -c "
		set -e
		pg=/proc/net/pktgen
		echo rem_device_all >\$pg/kpktgend_0
		echo 'add_device eth0' >\$pg/kpktgend_0
		for c in 'count $NMACS' 'src_mac_count $NMACS' 'src_mac 02:10:00:00:00:00' \
			'dst_mac ff:ff:ff:ff:ff:ff' 'pkt_size 60' 'delay 0' 'clone_skb 0'; do
			echo \"\$c\" >\$pg/eth0
		done
		echo start >\$pg/pgctrl"
}

dump_rmmod_during_dump() {
	local out rc pid macs first
	RET=0
	gw_load && zq tunnel add vlan 100 encap vlan && client_add cl1 phy0-ap0-v100 "$CL1_IP"
	check_err $? "setup failed"
	pktgen_macs
	check_err $? "pktgen failed"
	macs=$(status_val num_macs)
	[ "$macs" -ge "$NMACS" ]
	check_err $? "$macs MACs learned, want $NMACS"

	rm -f /tmp/dump.in /tmp/dump.out
	mkfifo /tmp/dump.in
	python3 "$(dirname "$0")/dump_reader.py" </tmp/dump.in >/tmp/dump.out 2>&1 &
	pid=$!
	ZQV_PIDS+=("$pid")
	exec 9>/tmp/dump.in
	wait_until 20 grep -q '^first ' /tmp/dump.out
	check_err $? "dump did not start: $(cat /tmp/dump.out)"
	first=$(sed -n 's/^first //p' /tmp/dump.out)
	[ "${first:-0}" -gt 0 ] && [ "$first" -lt "$macs" ]
	check_err $? "first datagram held ${first:-no} of $macs entries"

	out=$(rmmod zqv_brel 2>&1)
	rc=$?
	[ "$rc" -ne 0 ] && grep -q 'in use' <<<"$out"
	check_err $? "rmmod during the dump: exit $rc, '$out'"

	echo go >&9
	exec 9>&-
	wait_until 20 bash -c "! kill -0 $pid 2>/dev/null"
	check_err $? "reader did not finish"
	if [ "$rc" -ne 0 ]; then
		grep -qx "total $macs unique $macs" /tmp/dump.out
		check_err $? "dump read in parts: $(tail -n 1 /tmp/dump.out), want $macs entries"
		rmmod zqv_brel
		check_err $? "rmmod after the dump failed"
	fi
	log_test "dump: rmmod refused during a MAC dump, allowed after it"
}

run_tests "$@"
