// SPDX-License-Identifier: GPL-2.0-or-later
// Byte order conversions between the CPU and the wire (big endian) or
// little-endian data: host integers in, tagged types out, and back.
#pragma once

#include <linux/types.h>

namespace kern {
// Converts integers between the CPU's order and a fixed one. The typed functions wrap to_be and
// to_le, which swap the bytes or return the value unchanged, as the target's order requires. The
// choice is made at compile time, and the functions can be used in constant expressions.
template <class T>
constexpr T bswap(T x)
{
	if constexpr (sizeof(T) == 2)
		return __builtin_bswap16(x);
	else if constexpr (sizeof(T) == 4)
		return __builtin_bswap32(x);
	else
		return __builtin_bswap64(x);
}

// On a little-endian CPU 0x1234 becomes 0x3412. Swapping twice restores the value, so the same
// function serves both directions.
template <class T>
constexpr T to_be(T x)
{
	if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
		return x;
	return bswap(x);
}

template <class T>
constexpr T to_le(T x)
{
	if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
		return x;
	return bswap(x);
}
} // namespace kern

static inline constexpr __be16 cpu_to_be16(u16 x)
{
	return (__force __be16)kern::to_be(x);
}
static inline constexpr __be32 cpu_to_be32(u32 x)
{
	return (__force __be32)kern::to_be(x);
}
static inline constexpr __be64 cpu_to_be64(u64 x)
{
	return (__force __be64)kern::to_be(x);
}
// Strips the tag first, since to_be works on the plain integer.
static inline constexpr u16 be16_to_cpu(__be16 x)
{
	return kern::to_be((__force u16)x);
}
static inline constexpr u32 be32_to_cpu(__be32 x)
{
	return kern::to_be((__force u32)x);
}
static inline constexpr u64 be64_to_cpu(__be64 x)
{
	return kern::to_be((__force u64)x);
}

static inline constexpr __le16 cpu_to_le16(u16 x)
{
	return (__force __le16)kern::to_le(x);
}
static inline constexpr __le32 cpu_to_le32(u32 x)
{
	return (__force __le32)kern::to_le(x);
}
static inline constexpr __le64 cpu_to_le64(u64 x)
{
	return (__force __le64)kern::to_le(x);
}
static inline constexpr u16 le16_to_cpu(__le16 x)
{
	return kern::to_le((__force u16)x);
}
static inline constexpr u32 le32_to_cpu(__le32 x)
{
	return kern::to_le((__force u32)x);
}
static inline constexpr u64 le64_to_cpu(__le64 x)
{
	return kern::to_le((__force u64)x);
}

// Network order is big endian, so these are other names for the be16 and be32 conversions.
#define htons(x) cpu_to_be16(x)
#define ntohs(x) be16_to_cpu(x)
#define htonl(x) cpu_to_be32(x)
#define ntohl(x) be32_to_cpu(x)
