// Small builders for test frames: bytes as they are on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zqvtest {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr Mac mac_of(std::uint8_t last, std::uint8_t first = 0x02)
{
	return Mac{first, 0x00, 0x5e, 0x10, 0x00, last};
}

inline constexpr Mac broadcast_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct Eth {
	Mac dst;
	Mac src;
	std::uint16_t type = 0x0800;
	// 802.1Q tags in the frame data, outermost first.
	std::vector<std::uint16_t> tags = {};
};

inline void put16(Bytes &b, std::uint16_t v)
{
	b.push_back(static_cast<std::uint8_t>(v >> 8));
	b.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(Bytes &b, std::uint32_t v)
{
	put16(b, static_cast<std::uint16_t>(v >> 16));
	put16(b, static_cast<std::uint16_t>(v));
}

inline std::uint16_t get16(const Bytes &b, std::size_t off)
{
	return static_cast<std::uint16_t>(b.at(off) << 8 | b.at(off + 1));
}

// An Ethernet frame around payload; payload_len bytes of a counting pattern
// when no payload is given.
inline Bytes ether_frame(const Eth &e, const Bytes &payload)
{
	Bytes b(e.dst.begin(), e.dst.end());
	b.insert(b.end(), e.src.begin(), e.src.end());
	for (std::uint16_t tci : e.tags) {
		put16(b, 0x8100);
		put16(b, tci);
	}
	put16(b, e.type);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

inline Bytes pattern(std::size_t len, std::uint8_t seed = 0)
{
	Bytes b(len);
	for (std::size_t i = 0; i < len; i++)
		b[i] = static_cast<std::uint8_t>(seed + i);
	return b;
}

inline std::string hex(const Bytes &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (std::uint8_t c : b) {
		s += digits[c >> 4];
		s += digits[c & 15];
	}
	return s;
}

} // namespace zqvtest

namespace zqvtest {

// An IPv4 packet: header (with options) and payload; the checksum is filled.
struct Ip4 {
	std::uint32_t src = 0x0a000002; // host order
	std::uint32_t dst = 0x0a000009;
	std::uint8_t proto = 17;
	std::uint16_t id = 0x1234;
	std::uint16_t frag = 0; // flags and offset
	std::uint8_t ttl = 33;
	std::uint8_t tos = 0x10;
	Bytes options = {};     // a multiple of 4 bytes
	Bytes payload = {};
	// Total length written in the header; 0: the real one.
	std::uint16_t tot_len = 0;
	// IHL written in the header; 0: the real one.
	std::uint8_t ihl = 0;
};

inline std::uint16_t ip_checksum(const std::uint8_t *p, std::size_t len)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < len; i += 2)
		sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += static_cast<std::uint32_t>(p[len - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::uint16_t>(~sum);
}

inline Bytes ipv4_packet(const Ip4 &ip)
{
	std::size_t hlen = 20 + ip.options.size();
	Bytes b;
	b.push_back(static_cast<std::uint8_t>(0x40 | (ip.ihl ? ip.ihl : hlen / 4)));
	b.push_back(ip.tos);
	put16(b, ip.tot_len ? ip.tot_len : static_cast<std::uint16_t>(hlen + ip.payload.size()));
	put16(b, ip.id);
	put16(b, ip.frag);
	b.push_back(ip.ttl);
	b.push_back(ip.proto);
	put16(b, 0);
	put32(b, ip.src);
	put32(b, ip.dst);
	b.insert(b.end(), ip.options.begin(), ip.options.end());
	std::uint16_t c = ip_checksum(b.data(), hlen);
	b[10] = static_cast<std::uint8_t>(c >> 8);
	b[11] = static_cast<std::uint8_t>(c);
	b.insert(b.end(), ip.payload.begin(), ip.payload.end());
	return b;
}

inline std::uint32_t get32(const Bytes &b, std::size_t off)
{
	return static_cast<std::uint32_t>(get16(b, off)) << 16 | get16(b, off + 2);
}

inline Bytes slice(const Bytes &b, std::size_t off, std::size_t len = SIZE_MAX)
{
	if (off > b.size())
		return {};
	len = std::min(len, b.size() - off);
	return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
}

// A TCP segment (header without options) with its checksum.
inline Bytes tcp_segment(std::uint32_t src, std::uint32_t dst, std::uint32_t seq, std::uint8_t flags,
			 const Bytes &payload)
{
	Bytes t;
	put16(t, 40000);
	put16(t, 443);
	put32(t, seq);
	put32(t, 0);
	t.push_back(0x50);
	t.push_back(flags);
	put16(t, 65535);
	put16(t, 0);
	put16(t, 0);
	t.insert(t.end(), payload.begin(), payload.end());
	Bytes pseudo;
	put32(pseudo, src);
	put32(pseudo, dst);
	put16(pseudo, 6);
	put16(pseudo, static_cast<std::uint16_t>(t.size()));
	pseudo.insert(pseudo.end(), t.begin(), t.end());
	std::uint16_t c = ip_checksum(pseudo.data(), pseudo.size());
	t[16] = static_cast<std::uint8_t>(c >> 8);
	t[17] = static_cast<std::uint8_t>(c);
	return t;
}

} // namespace zqvtest
