// Byte order conversions between the CPU and the wire (big endian).
#pragma once

#include <linux/types.h>

static inline constexpr u16 cpu_to_be16(u16 x)
{
	if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
		return x;
	return __builtin_bswap16(x);
}

static inline constexpr u32 cpu_to_be32(u32 x)
{
	if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
		return x;
	return __builtin_bswap32(x);
}

static inline constexpr u64 cpu_to_be64(u64 x)
{
	if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
		return x;
	return __builtin_bswap64(x);
}

#define be16_to_cpu(x) cpu_to_be16(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be64_to_cpu(x) cpu_to_be64(x)
#define htons(x) cpu_to_be16(x)
#define ntohs(x) cpu_to_be16(x)
#define htonl(x) cpu_to_be32(x)
#define ntohl(x) cpu_to_be32(x)
