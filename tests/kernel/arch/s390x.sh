# SPDX-License-Identifier: GPL-2.0-or-later
# s390x: 64-bit big-endian, Debian's s390x kernel: the hash words and the
# VNI word in the target's byte order.
ARCH_GUEST=debian
ARCH_DEB=s390x
ARCH_TRIPLET=s390x-linux-gnu
ARCH_KPKG=linux-image-s390x
ARCH_HPKG=linux-headers-s390x
ARCH_KIMAGE=vmlinuz
ARCH_KCROSS=s390x-linux-gnu-
ARCH_CROSS=s390x-linux-gnu-
ARCH_QEMU=qemu-system-s390x
ARCH_QEMU_ARGS=(-M s390-ccw-virtio -cpu max)
ARCH_BUS=ccw
ARCH_CONSOLE=ttysclp0
# virtio_ccw is built in.
ARCH_INITRD_MODS=(9pnet_virtio 9p virtio_rng)
ARCH_CONSOLE_DEV=sclpconsole
# TCG runs it about eight times slower than i386.
ARCH_TEST_TIMEOUT=1200
ARCH_TIMEOUT=5400
