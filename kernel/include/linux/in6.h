// SPDX-License-Identifier: GPL-2.0-or-later
// IPv6 addresses.
#pragma once

#include <linux/types.h>

struct in6_addr {
	// Packed too, or gcc would not pack the struct around it.
	union __attribute__((packed, aligned(2))) {
		__u8 u6_addr8[16];
		__be16 u6_addr16[8];
		kern::bitwise_a2<__be32> u6_addr32[4];
	} in6_u;
} __attribute__((packed, aligned(2)));
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32
