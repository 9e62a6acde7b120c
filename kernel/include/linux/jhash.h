// SPDX-License-Identifier: GPL-2.0-or-later
// Bob Jenkins' lookup3 hash as the kernel's jhash computes it.
#pragma once

#include <linux/types.h>

// Hashes byte strings or arrays of 32-bit words to 32 bits. Three state words start from the
// length and initval, take in 12 bytes a round with a mix between rounds, and pass through a final
// scramble that leaves the result in c. Results depend on the exact order of these steps.
#define JHASH_INITVAL 0xdeadbeef

static inline u32 rol32(u32 word, unsigned int shift)
{
	// Masking both shifts keeps them below 32, so a shift of 0 returns the word unchanged.
	return (word << (shift & 31)) | (word >> ((-shift) & 31));
}

// Changes its arguments in place, so they must be plain variables.
#define __jhash_mix(a, b, c)                  \
	{                                     \
		a -= c; a ^= rol32(c, 4); c += b; \
		b -= a; b ^= rol32(a, 6); a += c; \
		c -= b; c ^= rol32(b, 8); b += a; \
		a -= c; a ^= rol32(c, 16); c += b; \
		b -= a; b ^= rol32(a, 19); a += c; \
		c -= b; c ^= rol32(b, 4); b += a; \
	}

#define __jhash_final(a, b, c)                 \
	{                                      \
		c ^= b; c -= rol32(b, 14);     \
		a ^= c; a -= rol32(c, 11);     \
		b ^= a; b -= rol32(a, 25);     \
		c ^= b; c -= rol32(b, 16);     \
		a ^= c; a -= rol32(c, 4);      \
		b ^= a; b -= rol32(a, 14);     \
		c ^= b; c -= rol32(b, 24);     \
	}

// Whole 32-bit words of the key are read in the target's byte order (big
// endian); the tail bytes are added the same way on every machine.
static inline u32 jhash_load_word(const u8 *k)
{
	// Reading byte by byte puts no alignment demand on the key; bytes 01 02 03 04 give 0x01020304.
	return (u32)k[0] << 24 | (u32)k[1] << 16 | (u32)k[2] << 8 | k[3];
}

static inline u32 jhash(const void *key, u32 length, u32 initval)
{
	u32 a, b, c;
	const u8 *k = static_cast<const u8 *>(key);

	a = b = c = JHASH_INITVAL + length + initval;
	// Strictly greater, so the last 1 to 12 bytes are left for the switch: a 24-byte key takes one
	// round here and then case 12.
	while (length > 12) {
		a += jhash_load_word(k);
		b += jhash_load_word(k + 4);
		c += jhash_load_word(k + 8);
		__jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	// Enters at the number of bytes left and falls through to byte 0. The lowest byte goes in the
	// low bits, so a tail of 01 02 03 04 adds 0x04030201, unlike a word read in the loop.
	switch (length) {
	case 12: c += (u32)k[11] << 24; [[fallthrough]];
	case 11: c += (u32)k[10] << 16; [[fallthrough]];
	case 10: c += (u32)k[9] << 8; [[fallthrough]];
	case 9: c += k[8]; [[fallthrough]];
	case 8: b += (u32)k[7] << 24; [[fallthrough]];
	case 7: b += (u32)k[6] << 16; [[fallthrough]];
	case 6: b += (u32)k[5] << 8; [[fallthrough]];
	case 5: b += k[4]; [[fallthrough]];
	case 4: a += (u32)k[3] << 24; [[fallthrough]];
	case 3: a += (u32)k[2] << 16; [[fallthrough]];
	case 2: a += (u32)k[1] << 8; [[fallthrough]];
	case 1: a += k[0];
		__jhash_final(a, b, c);
		break;
	// Reached only for an empty key, which skips the final scramble.
	case 0:
		break;
	}
	return c;
}

static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;

	// length counts words here, and the shift turns it into bytes.
	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3: c += k[2]; [[fallthrough]];
	case 2: b += k[1]; [[fallthrough]];
	case 1: a += k[0];
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

static inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval)
{
	a += initval;
	b += initval;
	c += initval;
	__jhash_final(a, b, c);
	return c;
}

// Gives the same value as jhash2 over the same three words, without the loop; the two shorter
// forms match it likewise for two words and one.
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3 << 2));
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
	return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2 << 2));
}

static inline u32 jhash_1word(u32 a, u32 initval)
{
	return __jhash_nwords(a, 0, 0, initval + JHASH_INITVAL + (1 << 2));
}
