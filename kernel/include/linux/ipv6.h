// SPDX-License-Identifier: GPL-2.0-or-later
// IPv6 header.
#pragma once

#include <linux/in6.h>
#include <linux/skbuff.h>
#include <linux/types.h>

// Lays out the 40-byte fixed IPv6 header over packet data, so field order and sizes must not
// change.
struct ipv6hdr {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	// Bit-fields fill from the low bits here, so version comes second to land in the high half: a
	// first byte of 0x60 reads as version 6.
	__u8 priority : 4, version : 4;
#else
	__u8 version : 4, priority : 4;
#endif
	__u8 flow_lbl[3];
	__be16 payload_len;
	__u8 nexthdr;
	__u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
} __attribute__((packed, aligned(2)));

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct ipv6hdr *>(skb_network_header(skb));
}
