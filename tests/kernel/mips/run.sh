#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# run.sh [TEST...]: zqv_brel on 32-bit big-endian MIPS. Builds the Malta
# kernel (scripts/kernel-build mips), the module against it and the guest's
# static programs (build-userland.sh), boots the kernel under QEMU (TCG)
# with two virtio NICs on tap devices in two network namespaces made here,
# and runs host-tests.sh in the concentrator's namespace: the host kernel's
# vxlan device and a user-space SoftGRE peer face the guest's upstream
# port, a client namespace its access port. One TEST: line per check, a
# summary line "N passed, N failed", non-zero exit on any failure.
#
# TEST: globs over the test groups: lifecycle vxlan softgre kernel_checks.
# Environment (all optional):
#   ZQV_MIPS_KDIR     kernel build tree (default: what kernel-build mips prints)
#   ZQV_MIPS_MODULE   module sources (default: $top/module)
#   ZQV_MIPS_LOG      where console.log, tests.log, dmesg.log go
#                     (default: $top/build/kernel-test-mips)
#   ZQV_MIPS_TIMEOUT  whole-guest limit in seconds (default 1200)
#   ZQV_MIPS_MEM      guest memory in MiB (default 256)
#   ZQV_MIPS_CACHE    cache of the guest's programs (build-userland.sh)
#   ZQV_MIPS_TESTS    script run in the concentrator namespace (default:
#                     host-tests.sh beside this one)
# Needs root (namespaces, taps), qemu-system-mips, the mips-linux-gnu
# cross compilers, libc6-dev-mips-cross, tcpdump and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
t_start=$(date +%s.%N)
logdir=${ZQV_MIPS_LOG:-$top/build/kernel-test-mips}
timeout=${ZQV_MIPS_TIMEOUT:-1200}
mem=${ZQV_MIPS_MEM:-256}
filters="$*"
moddir=${ZQV_MIPS_MODULE:-$top/module}

die() { echo "kernel-test: $*" >&2; exit 1; }
say() { echo "kernel-test: $*" >&2; }
[ "$(id -u)" = 0 ] || die "needs root for network namespaces and taps"
for tool in qemu-system-mips tcpdump python3 ip; do
	command -v "$tool" >/dev/null || die "missing $tool (scripts/setup installs it)"
done

kdir=${ZQV_MIPS_KDIR:-$("$top/scripts/kernel-build" mips | tail -n 1)}
[ -f "$kdir/vmlinux" ] || die "$kdir has no vmlinux"
grep -qx CONFIG_CPU_BIG_ENDIAN=y "$kdir/.config" || die "$kdir is not a big-endian kernel"

# Only what a run writes is cleared: the directory may hold other things.
work=$logdir/work
rm -rf "$work" "$logdir/console.log" "$logdir/tests.log" "$logdir/dmesg.log"
mkdir -p "$work"
res=$logdir/tests.log
: >"$res"
record() { printf "TEST: %-60s  [%s]\n" "$1" "$2" | tee -a "$res"; }

# The module in a copy of its sources: objects for another architecture
# must not land in module/, where the x86 suite builds.
say "building the module in $moddir against $kdir"
mkdir -p "$work/module"
cp "$moddir"/*.[ch] "$moddir"/Kbuild "$moddir"/Makefile "$work/module/"
if ! make -C "$kdir" M="$work/module" ARCH=mips CROSS_COMPILE=mips-linux-gnu- -j"$(nproc)" \
	modules >"$work/module-build.log" 2>&1; then
	cat "$work/module-build.log" >&2
	die "module build failed"
fi
ko=$work/module/zqv_brel.ko
build_ok=OK
grep -q 'warning:' "$work/module-build.log" && { grep -A3 'warning:' "$work/module-build.log" >&2; build_ok=FAIL; }
file -b "$ko" | grep -q 'ELF 32-bit MSB relocatable, MIPS' || build_ok=FAIL
record "build: zqv_brel.ko, big-endian MIPS, without warnings" "${build_ok/OK/ OK }"

userland=$("$here/build-userland.sh" | tail -n 1)

ird=$work/initramfs
mkdir -p "$ird/bin" "$ird/proc" "$ird/sys" "$ird/dev" "$ird/tmp"
cp "$userland/bin/busybox" "$userland/bin/zqvctl" "$ird/bin/"
cp "$ko" "$ird/zqv_brel.ko"
cp "$here/guest-init.sh" "$ird/init"
chmod +x "$ird/init"
(cd "$ird" && find . | cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initramfs.cpio.gz"

# Namespaces of this run only; the host's own stays untouched.
conc=zqvm-$$-conc
cl=zqvm-$$-cl
qpid=""
cleanup() {
	[ -z "$qpid" ] || kill "$qpid" 2>/dev/null || true
	ip netns pids "$conc" 2>/dev/null | xargs -r kill 2>/dev/null || true
	ip netns pids "$cl" 2>/dev/null | xargs -r kill 2>/dev/null || true
	ip netns del "$conc" 2>/dev/null || true
	ip netns del "$cl" 2>/dev/null || true
}
trap cleanup EXIT
for ns in "$conc" "$cl"; do
	ip netns add "$ns"
	ip -n "$ns" link set lo up
	ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip -n "$conc" tuntap add zt0 mode tap
ip -n "$conc" tuntap add zt1 mode tap
up_mac=52:54:00:4d:00:01 acc_mac=52:54:00:4d:00:02
ctl_port=5555
nic=${ZQV_MIPS_NIC:-virtio-net-pci}

say "booting $kdir/vmlinux (Malta, ${mem} MiB, TCG)"
boot_start=$(date +%s.%N)
ip netns exec "$conc" timeout "$timeout" qemu-system-mips -M malta -m "$mem" \
	-kernel "$kdir/vmlinux" -initrd "$work/initramfs.cpio.gz" \
	-append "console=ttyS0 panic=-1 printk.time=1" \
	-display none -no-reboot -monitor none \
	-serial "file:$logdir/console.log" \
	-chardev "socket,id=ctl,host=127.0.0.1,port=$ctl_port,server=on,wait=off" -serial chardev:ctl \
	-netdev tap,id=up,ifname=zt0,script=no,downscript=no -device "${nic},netdev=up,mac=$up_mac" \
	-netdev tap,id=acc,ifname=zt1,script=no,downscript=no -device "${nic},netdev=acc,mac=$acc_mac" \
	>"$work/qemu.log" 2>&1 &
qpid=$!
# QEMU holds both taps once it listens on the command channel; the access
# one then moves to the client's namespace.
for _ in $(seq 100); do
	ip netns exec "$conc" bash -c "exec 3<>/dev/tcp/127.0.0.1/$ctl_port" 2>/dev/null && break
	kill -0 "$qpid" 2>/dev/null || { cat "$work/qemu.log" >&2; die "QEMU exited"; }
	sleep 0.1
done
ip -n "$conc" link set zt1 netns "$cl"
ip -n "$conc" addr add 192.0.2.2/24 dev zt0
ip -n "$conc" link set zt0 up
ip -n "$cl" addr add 198.51.100.11/24 dev zt1
ip -n "$cl" link set zt1 up

rc=0
ZQV_CL=$cl ZQV_CTL_PORT=$ctl_port ZQV_WORK=$work ZQV_FILTERS=$filters \
	ZQV_UP_MAC=$up_mac ZQV_ACC_MAC=$acc_mac \
	ip netns exec "$conc" bash "${ZQV_MIPS_TESTS:-$here/host-tests.sh}" >"$work/host-tests.out" 2>&1 || rc=$?
grep -v '^@@ZQV-COUNTS' "$work/host-tests.out" | tee -a "$res"
[ -f "$work/dmesg.log" ] && cp "$work/dmesg.log" "$logdir/dmesg.log"

# The guest powers off after the suite; one that does not is killed.
for _ in $(seq 300); do kill -0 "$qpid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$qpid" 2>/dev/null; then
	kill "$qpid"
	record "guest: powers off after the suite" FAIL
fi
wait "$qpid" 2>/dev/null || true
qpid=""

# The console has everything the guest's kernel said, boot included.
# shellcheck source=../reports.sh
source "$here/../reports.sh"
reports=$(grep -nE -- "$REPORT_RE" "$logdir/console.log" || true)
if [ -z "$reports" ] && [ -s "$logdir/console.log" ]; then
	record "kernel: console free of BUG/WARNING/Oops/lockdep reports" " OK "
else
	record "kernel: console free of BUG/WARNING/Oops/lockdep reports" FAIL
	printf '\t%s\n' "${reports:-empty console}" | head -n 40 | tee -a "$res"
fi
[ "$rc" = 0 ] || say "host-tests.sh exited with $rc"

pass=$(grep -c '^TEST: .*\[ OK \]$' "$res" || true)
fail=$(grep -c '^TEST: .*\[FAIL\]$' "$res" || true)
wall=$(awk -v a="$t_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
guest=$(awk -v a="$boot_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
{
	echo "kernel-test: $(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$kdir/include/generated/utsrelease.h") mips (big-endian Malta), wall time ${wall}s (guest ${guest}s)"
	echo "kernel-test: $pass passed, $fail failed"
} | tee -a "$res"
[ "$fail" = 0 ] && [ "$rc" = 0 ] && [ "$pass" -gt 0 ]
