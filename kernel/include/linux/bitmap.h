// SPDX-License-Identifier: GPL-2.0-or-later
// Bit arrays of unsigned longs, as the kernel's bitmap and bitops helpers
// lay them out.
#pragma once

#include <cstring>

#include <linux/types.h>

#define BITS_PER_LONG (8 * (int)sizeof(long))
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

static inline bool test_bit(unsigned long nr, const unsigned long *addr)
{
	return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1UL;
}

// The non-atomic forms: the caller serialises writers.
static inline void __set_bit(unsigned long nr, unsigned long *addr)
{
	addr[nr / BITS_PER_LONG] |= 1UL << (nr % BITS_PER_LONG);
}

static inline void __clear_bit(unsigned long nr, unsigned long *addr)
{
	addr[nr / BITS_PER_LONG] &= ~(1UL << (nr % BITS_PER_LONG));
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	std::memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
