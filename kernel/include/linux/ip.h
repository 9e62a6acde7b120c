// SPDX-License-Identifier: GPL-2.0-or-later
// The IPv4 header.
#pragma once

#include <linux/skbuff.h>
#include <linux/types.h>

// Header structs are 2-byte aligned: a received frame here has its IPv4
// header 14 bytes after an aligned pad, where a target's NET_IP_ALIGN would
// have aligned it, and readers must not fault on that.
struct iphdr {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	__u8 ihl : 4, version : 4;
#else
	__u8 version : 4, ihl : 4;
#endif
	__u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	__u8 ttl;
	__u8 protocol;
	__sum16 check;
	kern::bitwise_a2<__be32> saddr;
	kern::bitwise_a2<__be32> daddr;
} __attribute__((packed, aligned(2)));

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct iphdr *>(skb_network_header(skb));
}
