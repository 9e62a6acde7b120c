# SPDX-License-Identifier: GPL-2.0-or-later
# mips: 32-bit big-endian Malta, the gateway's own kind. Debian has no
# userland for it: the kernel comes from scripts/kernel-build mips, the
# guest runs static programs, and the peers are the host kernel's own, in
# namespaces on the far side of the guest's NICs (tests/kernel/mips).
ARCH_GUEST=static
ARCH_RUNNER=tests/kernel/mips/run.sh
ARCH_TIMEOUT=1200
