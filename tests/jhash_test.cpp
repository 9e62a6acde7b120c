// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's jhash as the 32-bit big-endian target computes it, checked
// against the published lookup3 vectors.
#include <gtest/gtest.h>

#include <string>

#include <linux/jhash.h>

namespace {

// The target reads whole 12-byte blocks as big-endian words, lookup3's
// hashlittle as little-endian ones; the tail is read alike. Swapping the
// bytes of each word of the whole blocks turns one reading into the other.
std::string as_target_reads_it(std::string key)
{
	size_t blocks = key.size() > 12 ? (key.size() - 1) / 12 * 12 : 0;
	for (size_t i = 0; i < blocks; i += 4)
		std::swap(key[i], key[i + 3]), std::swap(key[i + 1], key[i + 2]);
	return key;
}

TEST(Jhash, Lookup3Vectors)
{
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	EXPECT_EQ(jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
	const std::string four = as_target_reads_it("Four score and seven years ago");
	EXPECT_EQ(jhash(four.data(), 30, 0), 0x17770551u);
	EXPECT_EQ(jhash(four.data(), 30, 1), 0xcd628161u);
}

TEST(Jhash, ThreeWordsIsTheTwelveByteHash)
{
	// jhash_3words(a, b, c) hashes the words as a 12-byte tail: a's low
	// byte first.
	const u32 words[][3] = {{0xc0000201, 0xc6336407, 17}, {0, 0, 0}, {0xffffffff, 1, 47}};
	for (const auto &w : words) {
		unsigned char key[12];
		for (int i = 0; i < 3; i++)
			for (int j = 0; j < 4; j++)
				key[i * 4 + j] = static_cast<unsigned char>(w[i] >> (8 * j));
		for (u32 initval : {0u, 0x9e3779b9u}) {
			SCOPED_TRACE(initval);
			EXPECT_EQ(jhash_3words(w[0], w[1], w[2], initval), jhash(key, 12, initval));
			EXPECT_EQ(jhash2(w, 3, initval), jhash_3words(w[0], w[1], w[2], initval));
		}
	}
}

} // namespace
