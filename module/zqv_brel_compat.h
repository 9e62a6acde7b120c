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

/*
 * dev->reg_state is read without RTNL. 6.1 stable turned it from a bitfield,
 * which READ_ONCE cannot take, into a u8; older trees keep the plain read.
 */
#ifdef ZQV_REG_STATE_BITFIELD
#define zqv_reg_state(dev) ((dev)->reg_state)
#else
#define zqv_reg_state(dev) READ_ONCE((dev)->reg_state)
#endif

#endif /* ZQV_BREL_COMPAT_H */
