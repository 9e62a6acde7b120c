// SPDX-License-Identifier: GPL-2.0-or-later
// TCP header.
#pragma once

#include <linux/skbuff.h>
#include <linux/types.h>

// Overlays the TCP header on a packet's bytes and reads its length; the skb's transport header
// offset must already be set.
struct tcphdr {
	__be16 source;
	__be16 dest;
	kern::bitwise_a2<__be32> seq;
	kern::bitwise_a2<__be32> ack_seq;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	// Little-endian bit-fields fill from the low bit, so each byte's fields are listed in reverse.
	__u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1,
		cwr : 1;
#else
	__u16 doff : 4, res1 : 4, cwr : 1, ece : 1, urg : 1, ack : 1, psh : 1, rst : 1, syn : 1,
		fin : 1;
#endif
	__be16 window;
	__sum16 check;
	__be16 urg_ptr;
} __attribute__((packed, aligned(2)));

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct tcphdr *>(skb_transport_header(skb));
}

static inline unsigned int __tcp_hdrlen(const struct tcphdr *th)
{
	// doff counts 32-bit words: 5 gives 20 bytes, the maximum 15 gives 60.
	return th->doff * 4u;
}

static inline unsigned int tcp_hdrlen(const struct sk_buff *skb)
{
	return __tcp_hdrlen(tcp_hdr(skb));
}
