// SPDX-License-Identifier: GPL-2.0-or-later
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

// Builds Ethernet frames as byte vectors in network byte order, and reads fields back from such
// bytes. ether_frame is assembled from put16 and plain appends, while the get functions and slice
// take a frame apart by offset; nothing here keeps state.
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
	// at() throws on an offset past the end, so a truncated frame fails the test instead of
	// reading stray memory.
	return static_cast<std::uint16_t>(b.at(off) << 8 | b.at(off + 1));
}

// An Ethernet frame around payload; payload_len bytes of a counting pattern
// when no payload is given.
inline Bytes ether_frame(const Eth &e, const Bytes &payload)
{
	Bytes b(e.dst.begin(), e.dst.end());
	b.insert(b.end(), e.src.begin(), e.src.end());
	// Each tag adds 4 bytes before the type, so with one tag the payload starts at 18 instead of
	// 14. No padding or checksum is appended.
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

inline std::uint32_t get32(const Bytes &b, std::size_t off)
{
	return static_cast<std::uint32_t>(get16(b, off)) << 16 | get16(b, off + 2);
}

inline Bytes slice(const Bytes &b, std::size_t off, std::size_t len = SIZE_MAX)
{
	if (off > b.size())
		return {};
	// Clamping first keeps off + len from overflowing with the default SIZE_MAX; a 10-byte input
	// with off 8 and len 5 yields 2 bytes.
	len = std::min(len, b.size() - off);
	return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
}

} // namespace zqvtest
