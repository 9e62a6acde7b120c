// SPDX-License-Identifier: GPL-2.0-or-later
// Multiplicative hashing of integers into a table of 2^bits buckets, as the
// kernel's hash_32.
#pragma once

#include <linux/types.h>

#define GOLDEN_RATIO_32 0x61C88647

static inline u32 __hash_32(u32 val)
{
	return val * GOLDEN_RATIO_32;
}

static inline u32 hash_32(u32 val, unsigned int bits)
{
	return __hash_32(val) >> (32 - bits);
}
