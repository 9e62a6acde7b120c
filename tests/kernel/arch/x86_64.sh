# SPDX-License-Identifier: GPL-2.0-or-later
# x86_64: the host's own kernel and root; what CI runs.
# Sourced by scripts/kernel-test and scripts/kernel-root.

# host: this machine's kernel, headers and root filesystem, zqvctl from the
# user-space build. debian: a Debian kernel and a root unpacked from Debian
# packages of ARCH_DEB, module and zqvctl cross-built. A guest of static
# programs without a Debian userland would be a third kind.
ARCH_GUEST=host
ARCH_QEMU=qemu-system-x86_64
ARCH_QEMU_ARGS=(-cpu max)
# virtio transport of the 9p and rng devices
ARCH_BUS=pci
ARCH_CONSOLE=ttyS0
# Two NICs on one QEMU hub, for the tests of a NIC that filters what it
# receives by MAC address and VLAN, as virtio-net does: the guest finds
# them by these addresses (lib.sh hub_nic).
ARCH_QEMU_ARGS+=(
	-netdev hubport,id=hub0,hubid=0 -device virtio-net-pci,netdev=hub0,mac=52:54:00:7a:00:01
	-netdev hubport,id=hub1,hubid=0 -device virtio-net-pci,netdev=hub1,mac=52:54:00:7a:00:02
)
