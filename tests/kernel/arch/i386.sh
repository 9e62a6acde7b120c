# SPDX-License-Identifier: GPL-2.0-or-later
# i386: 32-bit little-endian, Debian's 686-pae kernel. A 32-bit kernel's
# jiffies wrap five minutes after boot and its u64 statistics need their
# sequence counter: the nearest to the target a PC can run.
ARCH_GUEST=debian
ARCH_DEB=i386
ARCH_TRIPLET=i386-linux-gnu
# Metapackages; the versioned kernel and headers they name are fetched.
ARCH_KPKG=linux-image-686-pae
ARCH_HPKG=linux-headers-686-pae
ARCH_KIMAGE=vmlinuz
# Kbuild adds -m32 from the kernel's configuration: the host's gcc-12, the
# one that built the kernel.
ARCH_KCROSS=
ARCH_CROSS=i686-linux-gnu-
ARCH_QEMU=qemu-system-i386
# Intel: the AMD identity of -cpu max makes the kernel warn about SMP.
ARCH_QEMU_ARGS=(-M pc -cpu max,vendor=GenuineIntel)
ARCH_BUS=pci
ARCH_CONSOLE=ttyS0
# wrap.sh waits for the tick counter's wrap: up to six minutes when it is
# the only test run.
ARCH_TEST_TIMEOUT=420
