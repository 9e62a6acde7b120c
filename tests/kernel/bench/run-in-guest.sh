#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# PID 1 of the benchmark guest, which kernel-bench boots through kernel-test's
# --guest-init: makes the read-only shared root usable, runs bench.sh (or
# BENCH_SCRIPT) and powers the guest off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C

off() {
	sync
	echo b >/proc/sysrq-trigger
	sleep 10
}
trap off EXIT

mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/netns /run/lock
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null

cfg=$(sed -n 's/.*zqv.config=\([^ ]*\).*/\1/p' /proc/cmdline)
res=${cfg%/*}
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results "$res" || exit 1
# Everything the host put in the configuration goes to the benchmark.
set -a
# shellcheck disable=SC1090
. "$cfg"
set +a

hostname zqv-bench
dmesg -n 1
ip link set lo up
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
	net.core.devconf_inherit_init_net=1
for m in veth vxlan ip_gre 8021q bridge pktgen; do
	modprobe -q "$m" 2>/dev/null
done

bash "${BENCH_SCRIPT:-$ZQV_TOP/tests/kernel/bench/bench.sh}" >"$ZQV_RESULTS/bench.out" 2>&1
dmesg >"$ZQV_RESULTS/dmesg.txt"
touch "$ZQV_RESULTS/done"
