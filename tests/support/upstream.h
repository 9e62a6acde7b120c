// SPDX-License-Identifier: GPL-2.0-or-later
// The upstream side of a test gateway: its addresses, and packets arriving
// from the network through the next hop.
#pragma once

#include <cstdint>
#include <utility>

#include "support/frames.h"
#include "support/packets.h"

namespace zqvtest {

inline const Mac gw_mac = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
inline const Mac eth_mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr std::uint32_t eth_ip = 0xc6336402; // 198.51.100.2

// A UDP datagram from src to the gateway with its checksum; a wrong one
// when bad.
inline Bytes udp_summed(std::uint32_t src, Bytes udp, bool bad = false)
{
	return pseudo_summed(src, eth_ip, 17, std::move(udp), 6, bad);
}

// An outer IPv4 packet from src to the gateway's upstream address, in the
// Ethernet frame the next hop sends.
inline Bytes outer(std::uint32_t src, std::uint8_t proto, const Bytes &payload, std::uint16_t frag = 0, std::uint16_t id = 77)
{
	Ip4 ip;
	ip.src = src;
	ip.dst = eth_ip;
	ip.proto = proto;
	ip.frag = frag;
	ip.id = id;
	ip.payload = payload;
	return ether_frame({.dst = eth_mac, .src = gw_mac}, ipv4_packet(ip));
}

// UDP and VXLAN headers around an inner frame.
inline Bytes vxlan_payload(std::uint32_t vni, const Bytes &inner, std::uint16_t sport = 50000, std::uint16_t dport = 4789, std::uint8_t flags = 0x08)
{
	Bytes b;
	put16(b, sport);
	put16(b, dport);
	put16(b, static_cast<std::uint16_t>(16 + inner.size()));
	put16(b, 0);
	b.push_back(flags);
	b.insert(b.end(), {0, 0, 0});
	put32(b, vni << 8);
	b.insert(b.end(), inner.begin(), inner.end());
	return b;
}

} // namespace zqvtest
