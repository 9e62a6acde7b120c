// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4, IPv6, TCP and UDP packets as wire bytes, an independent Internet
// checksum to verify them with, and frames built from them.
#pragma once

#include <cstdint>
#include <vector>

#include <linux/skbuff.h>
#include "support/frames.h"

namespace zqvtest {

// RFC 1071 over big-endian words, not folded or inverted; odd tails padded.
inline std::uint32_t sum16(const std::uint8_t *p, std::size_t n, std::uint32_t acc = 0)
{
	for (std::size_t i = 0; i + 1 < n; i += 2)
		acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
	if (n & 1)
		acc += static_cast<std::uint32_t>(p[n - 1] << 8);
	return acc;
}

// A region whose checksum field is right folds to 0xffff.
inline std::uint16_t fold(std::uint32_t acc)
{
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return static_cast<std::uint16_t>(acc);
}

inline bool ipv4_header_ok(const Bytes &b, std::size_t at)
{
	std::size_t ihl = (b.at(at) & 0x0f) * 4u;
	return fold(sum16(b.data() + at, ihl)) == 0xffff;
}

// TCP or UDP over IPv4 starting at `at`: the transport checksum with its
// pseudo header verifies.
inline bool l4_over_ipv4_ok(const Bytes &b, std::size_t at)
{
	std::size_t ihl = (b.at(at) & 0x0f) * 4u;
	std::size_t total = get16(b, at + 2);
	std::size_t l4 = total - ihl;
	std::uint32_t acc = sum16(b.data() + at + 12, 8);
	acc += b.at(at + 9);
	acc += static_cast<std::uint32_t>(l4);
	return fold(sum16(b.data() + at + ihl, l4, acc)) == 0xffff;
}

inline bool l4_over_ipv6_ok(const Bytes &b, std::size_t at)
{
	std::size_t l4 = get16(b, at + 4);
	std::uint32_t acc = sum16(b.data() + at + 8, 32);
	acc += b.at(at + 6);
	acc += static_cast<std::uint32_t>(l4);
	return fold(sum16(b.data() + at + 40, l4, acc)) == 0xffff;
}

struct Ip4 {
	std::uint32_t src = 0xc0000201; // 192.0.2.1, host order
	std::uint32_t dst = 0xc6336407; // 198.51.100.7
	std::uint8_t proto = 17;
	std::uint16_t id = 0x1234;
	std::uint16_t frag = 0; // flags and offset
	std::uint8_t ttl = 64;
	Bytes options = {};
	std::uint8_t tos = 0;
	// Written into the header instead of the real values when non-zero.
	std::uint16_t tot_len = 0;
	std::uint8_t ihl = 0;
	// The payload of ipv4_packet(h).
	Bytes payload = {};
};

// Header (with a right checksum) and payload.
inline Bytes ipv4_packet(const Ip4 &h, const Bytes &payload)
{
	std::size_t hlen = 20 + h.options.size();
	Bytes b;
	b.push_back(static_cast<std::uint8_t>(0x40 | (h.ihl ? h.ihl : hlen / 4)));
	b.push_back(h.tos);
	put16(b, h.tot_len ? h.tot_len : static_cast<std::uint16_t>(hlen + payload.size()));
	put16(b, h.id);
	put16(b, h.frag);
	b.push_back(h.ttl);
	b.push_back(h.proto);
	put16(b, 0);
	put32(b, h.src);
	put32(b, h.dst);
	b.insert(b.end(), h.options.begin(), h.options.end());
	std::uint16_t c = static_cast<std::uint16_t>(~fold(sum16(b.data(), hlen)));
	b[10] = static_cast<std::uint8_t>(c >> 8);
	b[11] = static_cast<std::uint8_t>(c);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

inline Bytes ipv4_packet(const Ip4 &h)
{
	return ipv4_packet(h, h.payload);
}

// The Internet checksum of a region (0 when its checksum field is right).
inline std::uint16_t ip_checksum(const std::uint8_t *p, std::size_t len)
{
	return static_cast<std::uint16_t>(~fold(sum16(p, len)));
}

// A TCP header (20 bytes, checksum left 0) and payload.
inline Bytes tcp_segment(std::uint32_t seq, std::uint8_t flags, const Bytes &payload)
{
	Bytes b;
	put16(b, 40000);
	put16(b, 443);
	put32(b, seq);
	put32(b, 0x01020304);
	b.push_back(0x50);
	b.push_back(flags);
	put16(b, 8192);
	put16(b, 0);
	put16(b, 0);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

// seg, a TCP or UDP header and payload, with the checksum at csum_off over
// the IPv4 pseudo header of src and dst; a wrong one when bad.
inline Bytes pseudo_summed(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, Bytes seg,
			   std::size_t csum_off, bool bad = false)
{
	Bytes pseudo;
	put32(pseudo, src);
	put32(pseudo, dst);
	put16(pseudo, proto);
	put16(pseudo, static_cast<std::uint16_t>(seg.size()));
	pseudo.insert(pseudo.end(), seg.begin(), seg.end());
	std::uint16_t c = static_cast<std::uint16_t>(ip_checksum(pseudo.data(), pseudo.size()) ^ (bad ? 0x0101 : 0));
	seg[csum_off] = static_cast<std::uint8_t>(c >> 8);
	seg[csum_off + 1] = static_cast<std::uint8_t>(c);
	return seg;
}

// The same with its checksum over the IPv4 pseudo header of src and dst.
inline Bytes tcp_segment_summed(std::uint32_t src, std::uint32_t dst, std::uint32_t seq, std::uint8_t flags,
				const Bytes &payload)
{
	return pseudo_summed(src, dst, 6, tcp_segment(seq, flags, payload), 16);
}

inline Bytes udp_datagram(const Bytes &payload)
{
	Bytes b;
	put16(b, 5353);
	put16(b, 4789);
	put16(b, static_cast<std::uint16_t>(8 + payload.size()));
	put16(b, 0);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

// An IPv6 header (40 bytes) with the given next header, and payload.
inline Bytes ipv6_packet(std::uint8_t nexthdr, const Bytes &payload)
{
	Bytes b = {0x60, 0, 0, 0};
	put16(b, static_cast<std::uint16_t>(payload.size()));
	b.push_back(nexthdr);
	b.push_back(64);
	for (int i = 0; i < 16; i++)
		b.push_back(static_cast<std::uint8_t>(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 15 ? 1 : 0));
	for (int i = 0; i < 16; i++)
		b.push_back(static_cast<std::uint8_t>(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 15 ? 2 : 0));
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

// A frame holding bytes after `headroom`, its first `linear` bytes in the
// head and the rest in page fragments (all linear when linear is 0).
inline struct sk_buff *skb_of(const Bytes &b, unsigned headroom = 64, std::size_t linear = 0)
{
	if (!linear || linear > b.size())
		linear = b.size();
	struct sk_buff *skb = alloc_skb(headroom + static_cast<unsigned>(linear), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<int>(headroom));
	skb_put_data(skb, b.data(), static_cast<unsigned>(linear));
	if (linear < b.size() &&
	    skb_add_data_frag(skb, b.data() + linear, static_cast<unsigned>(b.size() - linear), GFP_ATOMIC)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

inline Bytes bytes_of(const struct sk_buff *skb)
{
	Bytes b(skb->len);
	if (skb_copy_bits(skb, 0, b.data(), static_cast<int>(b.size())))
		b.clear();
	return b;
}

} // namespace zqvtest
