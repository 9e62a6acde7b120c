// SPDX-License-Identifier: GPL-2.0-or-later
// Internet ones-complement checksums. A __wsum is a 32-bit partial sum of
// 16-bit words loaded in CPU order, so folding it gives the field's value as
// it lies in memory on either byte order.
#pragma once

#include <linux/types.h>

struct in6_addr;

__wsum csum_partial(const void *buff, int len, __wsum sum);
__sum16 csum_fold(__wsum csum);
__sum16 ip_fast_csum(const void *iph, unsigned int ihl);
__sum16 ip_compute_csum(const void *buff, int len);
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, __u32 len, __u8 proto, __wsum sum);
__sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, __u32 len, __u8 proto, __wsum sum);
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, __u32 len,
			__u8 proto, __wsum csum);

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = (__force u32)csum + (__force u32)addend;
	return (__force __wsum)(res + (res < (__force u32)addend));
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
	return csum_add(csum, ~addend);
}

static inline __wsum csum_unfold(__sum16 n)
{
	return (__force __wsum)(__force u32)(__force u16)n;
}

static inline __wsum csum_shift(__wsum sum, int offset)
{
	// A block starting at an odd offset has its bytes in the other lanes.
	u32 s = (__force u32)sum;
	if (offset & 1)
		return (__force __wsum)((s >> 8) | (s << 24));
	return sum;
}

static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	return csum_add(csum, csum_shift(csum2, offset));
}

static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	return csum_block_add(csum, ~csum2, offset);
}

// Updates a stored checksum for a field changing from 'from' to 'to'.
static inline void csum_replace4(__sum16 *sum, __be32 from, __be32 to)
{
	__wsum tmp = csum_sub(~csum_unfold(*sum), (__force __wsum)(__force u32)from);
	*sum = csum_fold(csum_add(tmp, (__force __wsum)(__force u32)to));
}

static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to)
{
	__wsum tmp = csum_sub(~csum_unfold(*sum), (__force __wsum)(__force u32)(__force u16)from);
	*sum = csum_fold(csum_add(tmp, (__force __wsum)(__force u32)(__force u16)to));
}
