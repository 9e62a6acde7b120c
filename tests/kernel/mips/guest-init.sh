#!/bin/busybox sh
# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=dash
# /init of the MIPS guest: mounts what the tests read, then serves the
# host's commands on the second serial port. Each command comes as one line
# of base64 (a shell script); its output goes back followed by
# "@@ZQV-RC <exit code>".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
# Router solicitations and DAD would be frames of the gateway's own, at
# random times, among the ones the counters are checked against.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip link set lo up
echo "guest: $(uname -srm), serving commands on ttyS1"
ctl=/dev/ttyS1
stty -F $ctl raw -echo 115200
exec 3<>$ctl

while IFS= read -r line <&3; do
	case $line in
	"") continue ;;
	esac
	echo "$line" | base64 -d >/tmp/cmd.sh 2>/dev/null || { echo "@@ZQV-RC 254" >&3; continue; }
	sh /tmp/cmd.sh </dev/null >/tmp/cmd.out 2>&1
	rc=$?
	cat /tmp/cmd.out >&3
	echo "@@ZQV-RC $rc" >&3
done
echo "guest: command channel closed"
poweroff -f
