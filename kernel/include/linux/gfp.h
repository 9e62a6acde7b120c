// SPDX-License-Identifier: GPL-2.0-or-later
// Allocation flags.
#pragma once

#include <linux/types.h>

// Allocation flags are separate bits that can be combined; of these, GFP_KERNEL alone allows
// blocking.
#define __GFP_ZERO 0x100u
#define __GFP_NOWARN 0x200u
#define GFP_ATOMIC 0x1u
#define GFP_NOWAIT 0x2u
#define GFP_KERNEL 0x4u

static inline bool gfpflags_allow_blocking(gfp_t flags)
{
	return (flags & GFP_KERNEL) != 0;
}
