// SPDX-License-Identifier: GPL-2.0-or-later
// Ethernet address helpers.
#pragma once

#include <cstring>

#include <linux/if_ether.h>
#include <linux/skbuff.h>

// Copies, compares and classifies 6-byte hardware addresses, and finds the Ethernet header of a
// frame. The address helpers need ETH_ALEN readable bytes, except the multicast test, which looks
// at the first only.
static inline void ether_addr_copy(u8 *dst, const u8 *src)
{
	std::memcpy(dst, src, ETH_ALEN);
}

static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	return std::memcmp(a, b, ETH_ALEN) == 0;
}

static inline bool is_multicast_ether_addr(const u8 *addr)
{
	return addr[0] & 0x01;
}

static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	// The AND is 0xff only when all six bytes are.
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}

static inline bool is_zero_ether_addr(const u8 *addr)
{
	return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}

static inline bool is_unicast_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr);
}

static inline bool is_valid_ether_addr(const u8 *addr)
{
	// Broadcast is refused too, because its first byte has the multicast bit set.
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct ethhdr *>(skb_mac_header(skb));
}
