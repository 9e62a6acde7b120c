// SPDX-License-Identifier: GPL-2.0-or-later
#include <net/checksum.h>

#include <algorithm>
#include <cstring>

#include <asm/byteorder.h>

namespace {

u32 fold64(u64 sum)
{
	while (sum >> 32)
		sum = (sum & 0xffffffffu) + (sum >> 32);
	return static_cast<u32>(sum);
}

} // namespace

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	const auto *p = static_cast<const unsigned char *>(buff);
	u64 acc = (__force u32)sum;
	// Long runs eight bytes at a time, their four 16-bit words added in
	// 32-bit lanes: the same sum as a word at a time with a quarter of the
	// loads. A lane takes 2^16 words before it could carry into the next.
	constexpr u64 lanes = 0x0000ffff0000ffffULL;
	while (len >= 64) {
		int n = std::min(len / 8, 1 << 16);
		u64 even = 0, odd = 0;
		for (int i = 0; i < n; i++, p += 8) {
			u64 w;
			std::memcpy(&w, p, 8);
			even += w & lanes;
			odd += (w >> 16) & lanes;
		}
		acc += (even & 0xffffffffu) + (even >> 32) + (odd & 0xffffffffu) + (odd >> 32);
		len -= n * 8;
	}
	// Headers, and what is left: two words per load.
	for (; len >= 4; len -= 4, p += 4) {
		u32 w;
		std::memcpy(&w, p, 4);
		acc += (w & 0xffffu) + (w >> 16);
	}
	for (; len >= 2; len -= 2, p += 2) {
		u16 w;
		std::memcpy(&w, p, 2);
		acc += w;
	}
	if (len > 0) {
		// The odd byte is the first byte of a word padded with zero.
		u16 w = 0;
		std::memcpy(&w, p, 1);
		acc += w;
	}
	return (__force __wsum)fold64(acc);
}

__sum16 csum_fold(__wsum csum)
{
	u32 sum = ((__force u32)csum & 0xffff) + ((__force u32)csum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (__force __sum16)(~sum & 0xffff);
}

// Every transmitted header is summed here: whole 32-bit words in CPU
// order, which folds to the same ones-complement sum as 16-bit ones.
__sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const auto *p = static_cast<const unsigned char *>(iph);
	u64 acc = 0;
	for (unsigned int i = 0; i < ihl; i++) {
		u32 w;
		std::memcpy(&w, p + 4 * i, sizeof(w));
		acc += w;
	}
	acc = (acc & 0xffffffff) + (acc >> 32);
	acc = (acc & 0xffffffff) + (acc >> 32);
	return csum_fold((__force __wsum)(u32)acc);
}

__sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}

__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, __u32 len, __u8 proto, __wsum sum)
{
	u64 s = (__force u32)sum;
	s += (__force u32)saddr;
	s += (__force u32)daddr;
	// Length and protocol as the pseudo-header's big-endian words would load.
	if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
		s += static_cast<u64>(proto) + len;
	else
		s += (static_cast<u64>(proto) + len) << 8;
	return (__force __wsum)fold64(s);
}

__sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, __u32 len, __u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, __u32 len,
			__u8 proto, __wsum csum)
{
	unsigned char pseudo[40];
	const __be32 tail[2] = { cpu_to_be32(len), cpu_to_be32(proto) };
	std::memcpy(pseudo, saddr, 16);
	std::memcpy(pseudo + 16, daddr, 16);
	std::memcpy(pseudo + 32, tail, 8);
	return csum_fold(csum_partial(pseudo, sizeof(pseudo), csum));
}
