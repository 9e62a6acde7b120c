// SPDX-License-Identifier: GPL-2.0-or-later
// Loads and stores of wire fields at any alignment.
#pragma once

#include <cstring>

#include <asm/byteorder.h>
#include <linux/types.h>

// Converts between CPU integers and big-endian fields through a local copy, because memcpy, unlike
// a dereferenced cast, needs no alignment of p.
static inline u16 get_unaligned_be16(const void *p)
{
	__be16 v;
	std::memcpy(&v, p, sizeof(v));
	return be16_to_cpu(v);
}

static inline u32 get_unaligned_be32(const void *p)
{
	__be32 v;
	std::memcpy(&v, p, sizeof(v));
	return be32_to_cpu(v);
}

static inline void put_unaligned_be16(u16 val, void *p)
{
	__be16 v = cpu_to_be16(val);
	std::memcpy(p, &v, sizeof(v));
}

static inline void put_unaligned_be32(u32 val, void *p)
{
	// 0x01020304 is stored as bytes 01 02 03 04 on either host order.
	__be32 v = cpu_to_be32(val);
	std::memcpy(p, &v, sizeof(v));
}
