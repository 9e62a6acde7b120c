// SPDX-License-Identifier: GPL-2.0-or-later
// UDP header.
#pragma once

#include <linux/skbuff.h>
#include <linux/types.h>

struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
}

// What a computed UDP checksum of zero is sent as (zero means none).
#define CSUM_MANGLED_0 ((__sum16)0xffff)
