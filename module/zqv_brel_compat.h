/* SPDX-License-Identifier: GPL-2.0-or-later */
/* zqv_brel: what differs between the kernels the module builds for.
 *
 * The build says which headers the kernel has (Kbuild looks in the tree,
 * as sparse has no __has_include; the user-space build mirrors 6.18).
 */
#ifndef ZQV_BREL_COMPAT_H
#define ZQV_BREL_COMPAT_H

/* The unaligned accessors moved to <linux/unaligned.h> in 6.12. */
#ifdef ZQV_HAVE_LINUX_UNALIGNED_H
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif

/* skb_gso_segment moved out of <linux/netdevice.h> into <net/gso.h> in 6.5. */
#ifdef ZQV_HAVE_NET_GSO_H
#include <net/gso.h>
#endif

#endif /* ZQV_BREL_COMPAT_H */
