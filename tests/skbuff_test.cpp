// SPDX-License-Identifier: GPL-2.0-or-later
// sk_buff: buffer boundaries, clones and private heads, paged data, trims,
// out-of-band VLAN tags, checksums, queues, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "kernel/accounting.h"
#include <asm/byteorder.h>
#include <net/checksum.h>
#include <linux/errno.h>
#include "kernel/fault.h"
#include <linux/if_vlan.h>
#include <net/route.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Deleter that makes Skb own one user reference, not the whole buffer: kfree_skb frees the frame
// when the last reference goes, so a frame also held through skb_get outlives its Skb. Hand a
// frame to a call that takes ownership with release(), or the reference is dropped twice.
struct SkbFree {
	void operator()(sk_buff *skb) const { kfree_skb(skb); }
};
using Skb = std::unique_ptr<sk_buff, SkbFree>;
using Bytes = std::vector<u8>;

// Because 7 is odd, the byte values repeat after 256 positions and no sooner, so a shift or swap
// by less than that shows up in a comparison. With seed 1 the bytes run 1, 8, 15 and so on,
// wrapping modulo 256.
Bytes pattern(size_t n, u8 seed = 1)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<u8>(seed + i * 7);
	return b;
}

// headroom, then `linear` bytes of `data` in the head with no tailroom to
// spare, the rest in one fragment per entry of `frags`.
Skb build(unsigned headroom, const Bytes &data, size_t linear, const std::vector<size_t> &frags = {})
{
	Skb skb(alloc_skb(headroom + static_cast<unsigned>(linear), GFP_KERNEL));
	if (!skb)
		return skb;
	skb_reserve(skb.get(), static_cast<int>(headroom));
	skb_put_data(skb.get(), data.data(), static_cast<unsigned>(linear));
	// The fragments continue where the head stopped, so `data` must hold at least `linear` plus
	// the sum of `frags`. With linear 14 and frags {10, 10, 10} the pieces cover bytes 0-13,
	// 14-23, 24-33 and 34-43.
	size_t at = linear;
	for (size_t n : frags) {
		// A nonzero result means the fragment was not added. Returning nullptr then destroys the
		// local Skb along with the fragments attached so far, so callers that inject failures have
		// just an empty Skb to check for.
		if (skb_add_data_frag(skb.get(), data.data() + at, static_cast<unsigned>(n), GFP_KERNEL))
			return nullptr;
		at += n;
	}
	return skb;
}

// Flattens head, fragments and frag_list into one vector, so tests can compare payload without
// caring how it is laid out. The check is an EXPECT because a fatal assertion cannot be used in a
// function that returns a value.
Bytes contents(const sk_buff *skb)
{
	Bytes b(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), static_cast<int>(b.size())), 0);
	return b;
}

// The counter sits in the shared info at the end of the data buffer, so a frame and its clone read
// the same one. It counts holders of the data, whereas skb->users counts holders of one
// descriptor.
int dataref(const sk_buff *skb)
{
	return skb_shinfo(skb)->dataref.load();
}

class Skbuff : public MachineTest {
protected:
	// After a test that provokes kernel BUGs on purpose: everything it made
	// is gone, so the bug count can be cleared for the teardown check.
	void expect_bugs_and_clear(long n)
	{
		// Call this after the test's frames are gone, hence the inner blocks and explicit reset()
		// calls in its users. If something is still live, the ASSERT returns before acct_reset, so
		// the accounting is not wiped over a leak.
		EXPECT_EQ(kern::bug_count(), n) << m.log_text();
		ASSERT_TRUE(m.live().empty()) << m.live().describe();
		kern::acct_reset();
	}
};

TEST_F(Skbuff, FreshBufferLayout)
{
	Skb skb(alloc_skb(64, GFP_KERNEL));
	ASSERT_TRUE(skb);
	EXPECT_EQ(skb->head, skb->data);
	EXPECT_EQ(skb->data, skb->tail);
	EXPECT_EQ(skb->end, skb->head + 64);
	// The shared info begins exactly where the data area ends. A write past `end` would therefore
	// land in the fragment count and dataref, which is why the edge checks matter.
	EXPECT_EQ(reinterpret_cast<unsigned char *>(skb_shinfo(skb.get())), skb->end);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(skb_tailroom(skb.get()), 64);
	// An unset header is a state of its own: offset 0 is a real position, the start of the head,
	// and must not be confused with it.
	EXPECT_FALSE(skb_mac_header_was_set(skb.get()));
	EXPECT_FALSE(skb_transport_header_was_set(skb.get()));
	EXPECT_EQ(skb->users.load(), 1);
	EXPECT_EQ(dataref(skb.get()), 1);
	EXPECT_EQ(skb_shinfo(skb.get())->nr_frags, 0);
	EXPECT_EQ(kern::acct_live(kern::Kind::skb), 1);
	EXPECT_EQ(kern::acct_live(kern::Kind::skb_data), 1);

	Skb dev_skb(netdev_alloc_skb(nullptr, 100));
	ASSERT_TRUE(dev_skb);
	// The pad is reserved on top of the requested size, so the caller still gets its full 100
	// bytes of tailroom.
	EXPECT_EQ(skb_headroom(dev_skb.get()), unsigned(NET_SKB_PAD));
	EXPECT_GE(skb_tailroom(dev_skb.get()), 100);
}

// Buffers are reused: whatever a freed frame carried (fragments, a
// frag_list, GSO state, header fields) must not show in the next one of
// about the same size, nor may the accounting count the reuse twice.
TEST_F(Skbuff, ReusedBuffersStartFresh)
{
	const unsigned sizes[] = {16, 64, 400, 1500, 3000, 9000, 20000};
	const Bytes data = pattern(256);
	for (unsigned size : sizes) {
		SCOPED_TRACE(size);
		// The Skb dies at the end of each round, so rounds two and three can be handed the buffer
		// that the round before left dirty. The first round of a new size follows the dirty frame
		// of the previous size in the same way.
		for (int round = 0; round < 3; round++) {
			Skb skb(alloc_skb(size, GFP_ATOMIC));
			ASSERT_TRUE(skb);
			EXPECT_EQ(skb_end_offset(skb.get()), SKB_DATA_ALIGN(size));
			EXPECT_EQ(skb_headroom(skb.get()), 0u);
			EXPECT_EQ(skb->len, 0u);
			EXPECT_EQ(skb->mark, 0u);
			EXPECT_EQ(skb->priority, 0u);
			EXPECT_EQ(skb->vlan_present, 0);
			EXPECT_EQ(skb->cloned, 0);
			EXPECT_EQ(skb->dev, nullptr);
			EXPECT_EQ(skb->_skb_refdst, 0u);
			// The right-hand side is a value-initialised vector, so this demands that the whole
			// control block reads as zero after the 0x5a fill of an earlier round.
			EXPECT_EQ(Bytes(skb->cb, skb->cb + sizeof(skb->cb)), Bytes(sizeof(skb->cb)));
			EXPECT_FALSE(skb_mac_header_was_set(skb.get()));
			const skb_shared_info *sh = skb_shinfo(skb.get());
			EXPECT_EQ(sh->nr_frags, 0);
			EXPECT_EQ(sh->frag_list, nullptr);
			EXPECT_EQ(sh->gso_size, 0);
			EXPECT_EQ(sh->gso_segs, 0);
			EXPECT_EQ(sh->gso_type, 0u);
			EXPECT_EQ(sh->dataref.load(), 1);
			EXPECT_EQ(kern::acct_live(kern::Kind::skb), 1);
			EXPECT_EQ(kern::acct_live(kern::Kind::skb_data), 1);

			// Leave everything dirty for the next round.
			skb_reserve(skb.get(), static_cast<int>(std::min(size, 8u)));
			// Bounded by what is left after the reserve, so it fits the smallest buffer too: for
			// size 16, 8 bytes are reserved and min(16 - 8, 8) = 8 are put.
			skb_put_data(skb.get(), data.data(), std::min<unsigned>(size - std::min(size, 8u), 8));
			ASSERT_EQ(skb_add_data_frag(skb.get(), data.data(), 100, GFP_ATOMIC), 0);
			// release() passes the listed frame to the outer one, which frees it along with its
			// own data. Were it to leak, the live count of 1 expected at the top of the next round
			// would be exceeded.
			skb_shinfo(skb.get())->frag_list = build(0, data, 32).release();
			skb_shinfo(skb.get())->gso_size = 1400;
			skb_shinfo(skb.get())->gso_segs = 3;
			skb_shinfo(skb.get())->gso_type = SKB_GSO_TCPV4;
			skb->mark = 7;
			skb->priority = 3;
			__vlan_hwaccel_put_tag(skb.get(), htons(ETH_P_8021Q), 100);
			std::memset(skb->cb, 0x5a, sizeof(skb->cb));
			skb_reset_mac_header(skb.get());
		}
	}
}

TEST_F(Skbuff, PutPushPullReserveStopAtTheBufferEdges)
{
	{
		Skb skb(alloc_skb(64, GFP_KERNEL));
		skb_reserve(skb.get(), 16);
		EXPECT_EQ(skb_headroom(skb.get()), 16u);
		EXPECT_EQ(skb_tailroom(skb.get()), 48);

		u8 *p = static_cast<u8 *>(skb_put(skb.get(), 48));
		EXPECT_EQ(p, skb->head + 16);
		EXPECT_EQ(skb->tail, skb->end);
		EXPECT_EQ(skb->len, 48u);
		EXPECT_EQ(skb_push(skb.get(), 16), skb->head);
		EXPECT_EQ(skb->len, 64u);
		EXPECT_EQ(kern::bug_count(), 0);

		// One byte past either edge: a reported bug, the frame as it was, and
		// the caller's writes land outside it.
		std::memset(skb->head, 0x11, 64);
		std::memset(skb_put(skb.get(), 1), 0xee, 1);
		std::memset(skb_push(skb.get(), 1), 0xee, 1);
		EXPECT_EQ(kern::bug_count(), 2);
		EXPECT_EQ(skb->len, 64u);
		EXPECT_EQ(skb->data, skb->head);
		EXPECT_EQ(skb->tail, skb->end);
		EXPECT_EQ(contents(skb.get()), Bytes(64, 0x11));

		// 65 is more than the 64 bytes in the frame, so the request is turned down and data and
		// len stay put. Pulling exactly 64 is allowed and leaves data equal to tail.
		EXPECT_EQ(skb_pull(skb.get(), 65), nullptr);
		EXPECT_EQ(skb->len, 64u);
		EXPECT_EQ(skb_pull(skb.get(), 64), skb->tail);
		EXPECT_EQ(skb->len, 0u);
		EXPECT_EQ(kern::bug_count(), 2) << "skb_pull past the end is a plain refusal";

		// After the full pull, data and tail both stand at the end of the buffer, so reserving
		// even one byte would step over it.
		skb_reserve(skb.get(), 1);
		EXPECT_EQ(kern::bug_count(), 3);
		skb_trim(skb.get(), 0);
	}
	{
		// Pulling from the head into paged data is a bug for skb_pull, the
		// job of pskb_pull.
		Bytes data = pattern(40);
		Skb skb = build(0, data, 20, { 20 });
		// The frame has 40 bytes but a linear part of 20. A pull of 21 stays within len yet would
		// move data past tail, which is reported, unlike the plain refusal for exceeding len.
		EXPECT_EQ(skb_pull(skb.get(), 21), nullptr);
		EXPECT_EQ(kern::bug_count(), 4);
		EXPECT_EQ(skb->len, 40u);
		// skb_put on paged data would write into the wrong place.
		skb_put(skb.get(), 1);
		EXPECT_EQ(kern::bug_count(), 5);
		// One byte is first brought from the fragment into the head, making 21 linear bytes, and
		// then data moves over them. The remaining 19 bytes are all paged.
		ASSERT_NE(pskb_pull(skb.get(), 21), nullptr);
		EXPECT_EQ(contents(skb.get()), Bytes(data.begin() + 21, data.end()));
	}
	// Both blocks above have closed by now, so their frames are freed before the check that
	// nothing is live. The 5 is the running total: three bugs from the linear frame and two from
	// the paged one.
	expect_bugs_and_clear(5);
}

TEST_F(Skbuff, CloneSharesDataUntilCowHeadMakesItPrivate)
{
	Bytes data = pattern(60);
	Skb orig = build(32, data, 60);
	skb_reset_mac_header(orig.get());
	skb_set_network_header(orig.get(), 14);
	Skb clone(skb_clone(orig.get(), GFP_ATOMIC));
	ASSERT_TRUE(clone);

	EXPECT_EQ(clone->head, orig->head);
	EXPECT_EQ(clone->data, orig->data);
	EXPECT_EQ(dataref(orig.get()), 2);
	EXPECT_TRUE(skb_cloned(orig.get()));
	EXPECT_TRUE(skb_cloned(clone.get()));
	EXPECT_EQ(kern::acct_live(kern::Kind::skb), 2);
	EXPECT_EQ(kern::acct_live(kern::Kind::skb_data), 1);

	// Enough headroom, but shared: the clone gets its own copy.
	ASSERT_EQ(skb_cow_head(clone.get(), 16), 0);
	EXPECT_NE(clone->head, orig->head);
	EXPECT_FALSE(skb_cloned(clone.get()));
	// The original was not touched, yet it stops being cloned: the answer depends on dataref,
	// which fell from 2 to 1 when the clone moved to its own buffer.
	EXPECT_FALSE(skb_cloned(orig.get()));
	EXPECT_EQ(dataref(orig.get()), 1);
	EXPECT_EQ(kern::acct_live(kern::Kind::skb_data), 2);
	// Header positions have to survive the move to another head, so they must follow the new
	// buffer instead of pointing into the old one.
	EXPECT_EQ(skb_mac_offset(clone.get()), 0);
	EXPECT_EQ(skb_network_offset(clone.get()), 14);

	u8 *hdr = static_cast<u8 *>(skb_push(clone.get(), 8));
	// Overwrites the 8 pushed bytes and the first 20 of payload. If the buffer were still shared,
	// the original would show it; in the clone, data + 28 is where payload byte 20 now lies.
	std::memset(hdr, 0xcc, 8 + 20);
	EXPECT_EQ(contents(orig.get()), data);
	EXPECT_EQ(Bytes(clone->data + 28, clone->tail), Bytes(data.begin() + 20, data.end()));

	// More headroom than there is: the head grows, in NET_SKB_PAD steps.
	ASSERT_EQ(skb_cow_head(orig.get(), 100), 0);
	EXPECT_GE(skb_headroom(orig.get()), 100u);
	// The head had 32 bytes of headroom and needs 68 more. Growth is rounded up to a multiple of
	// NET_SKB_PAD, so the remainder of the old headroom is kept; with a pad of 64, say, 128 would
	// be added, giving 160.
	EXPECT_EQ(skb_headroom(orig.get()) % NET_SKB_PAD, 32u % NET_SKB_PAD);
	EXPECT_EQ(contents(orig.get()), data);
	EXPECT_EQ(skb_network_offset(orig.get()), 14);

	// Private and roomy enough: nothing to do.
	unsigned char *head = orig->head;
	ASSERT_EQ(skb_cow_head(orig.get(), 100), 0);
	EXPECT_EQ(orig->head, head);
}

TEST_F(Skbuff, SharedDataGoesWithItsLastHolder)
{
	Bytes data = pattern(30);
	Skb orig = build(0, data, 10, { 20 });
	Skb clone(skb_clone(orig.get(), GFP_ATOMIC));
	ASSERT_TRUE(clone);
	// The clone descriptor now has two user references, one held by the Skb and one from this
	// call. That is separate from dataref, which is also 2 here because the original shares the
	// data.
	skb_get(clone.get());
	EXPECT_TRUE(skb_shared(clone.get()));

	// Frees the original's descriptor but not the data: dataref drops to 1 and the clone keeps the
	// head and the page alive.
	orig.reset();
	EXPECT_EQ(kern::acct_live(kern::Kind::skb_data), 1);
	EXPECT_EQ(kern::acct_live(kern::Kind::page), 1);
	EXPECT_FALSE(skb_cloned(clone.get())) << "the last holder owns the data alone";

	// Gives back the reference taken by skb_get above. The Skb still owns the other, so the frame
	// stays readable and is freed at the end of the scope.
	consume_skb(clone.get());
	EXPECT_EQ(kern::acct_live(kern::Kind::skb), 1) << "one user reference left";
	EXPECT_EQ(contents(clone.get()), data);
}

TEST_F(Skbuff, MayPullTakesBytesFromSeveralFragments)
{
	Bytes data = pattern(44);
	Skb skb = build(0, data, 14, { 10, 10, 10 });
	ASSERT_TRUE(skb);
	EXPECT_EQ(kern::acct_live(kern::Kind::page), 3);

	// Neither call may change the layout: 14 bytes are already linear, so there is nothing to
	// move, and 45 exceeds the frame's 44, so it is refused before any work.
	EXPECT_TRUE(pskb_may_pull(skb.get(), 14));
	EXPECT_FALSE(pskb_may_pull(skb.get(), 45));
	EXPECT_EQ(skb_headlen(skb.get()), 14u);

	// 29 bytes need 15 more than the 14 in the head: all 10 of the first fragment and 5 of the
	// second. The first fragment disappears, the second becomes frags[0] at offset 5 with 5 bytes
	// left, and data_len is 5 + 10 = 15.
	ASSERT_TRUE(pskb_may_pull(skb.get(), 29));
	EXPECT_EQ(skb_headlen(skb.get()), 29u);
	EXPECT_EQ(skb->len, 44u);
	EXPECT_EQ(skb->data_len, 15u);
	const skb_shared_info *sh = skb_shinfo(skb.get());
	ASSERT_EQ(sh->nr_frags, 2);
	EXPECT_EQ(skb_frag_off(&sh->frags[0]), 5u);
	EXPECT_EQ(skb_frag_size(&sh->frags[0]), 5u);
	EXPECT_EQ(skb_frag_size(&sh->frags[1]), 10u);
	EXPECT_EQ(kern::acct_live(kern::Kind::page), 2) << "the emptied page is released";
	EXPECT_EQ(Bytes(skb->data, skb->tail), Bytes(data.begin(), data.begin() + 29));
	EXPECT_EQ(contents(skb.get()), data);
}

TEST_F(Skbuff, MayPullOnACloneLeavesTheOriginalPaged)
{
	Bytes data = pattern(34);
	Skb orig = build(0, data, 14, { 10, 10 });
	Skb clone(skb_clone(orig.get(), GFP_ATOMIC));
	ASSERT_TRUE(clone);

	// Pulling alters the fragment array in the shared info, which the original still uses. The
	// clone therefore needs a private head first, and the original must keep both fragments and
	// both pages.
	ASSERT_TRUE(pskb_may_pull(clone.get(), 34));
	EXPECT_FALSE(skb_is_nonlinear(clone.get()));
	EXPECT_EQ(contents(clone.get()), data);
	EXPECT_EQ(orig->data_len, 20u);
	EXPECT_EQ(skb_shinfo(orig.get())->nr_frags, 2);
	EXPECT_EQ(contents(orig.get()), data);
	EXPECT_EQ(kern::acct_live(kern::Kind::page), 2);
}

TEST_F(Skbuff, LinearizeMovesEverythingIntoTheHead)
{
	Bytes data = pattern(5000);
	Skb skb = build(8, data, 100, { 4096, 804 });
	ASSERT_TRUE(skb);
	ASSERT_EQ(skb_linearize(skb.get()), 0);
	EXPECT_EQ(skb->data_len, 0u);
	EXPECT_EQ(skb_headlen(skb.get()), 5000u);
	EXPECT_EQ(skb_shinfo(skb.get())->nr_frags, 0);
	// The payload grows at the tail, so the 8 bytes in front of it are preserved even though 5000
	// bytes cannot fit the original head.
	EXPECT_EQ(skb_headroom(skb.get()), 8u);
	EXPECT_EQ(Bytes(skb->data, skb->tail), data);
	EXPECT_EQ(kern::acct_live(kern::Kind::page), 0);
	// Linearizing a frame that is already linear succeeds without doing anything.
	EXPECT_EQ(skb_linearize(skb.get()), 0);
}

TEST_F(Skbuff, TrimRcsumCutsPagedDataAndDropsACompleteSum)
{
	// One trim of a frame with 20 linear bytes and two 100-byte fragments, and the layout expected
	// afterwards. `last_frag` is checked when a fragment remains, and `pages` shows whether the
	// cut-off pages were released.
	struct Case {
		unsigned len;
		unsigned headlen;
		unsigned nr_frags;
		unsigned last_frag;
		long pages;
	};
	// Cutting to 150 leaves 20 + 100 + 30. Cutting to 120 ends exactly on a boundary, so the
	// second fragment must vanish and not linger with size 0. Cutting to 7 ends inside the head,
	// so tail has to move as well.
	const Case cases[] = {
		{ 220, 20, 2, 100, 2 }, // whole frame: nothing to do
		{ 150, 20, 2, 30, 2 },
		{ 120, 20, 1, 100, 1 }, // exactly at a fragment's end
		{ 21, 20, 1, 1, 1 },
		{ 20, 20, 0, 0, 0 },
		{ 7, 7, 0, 0, 0 },
	};
	Bytes data = pattern(220);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.len);
		Skb skb = build(0, data, 20, { 100, 100 });
		ASSERT_TRUE(skb);
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = skb_checksum(skb.get(), 0, static_cast<int>(skb->len), 0);

		ASSERT_EQ(pskb_trim_rcsum(skb.get(), c.len), 0);
		EXPECT_EQ(skb->len, c.len);
		EXPECT_EQ(skb_headlen(skb.get()), c.headlen);
		EXPECT_EQ(skb->tail, skb->data + c.headlen);
		ASSERT_EQ(skb_shinfo(skb.get())->nr_frags, c.nr_frags);
		// With no fragments left the index below would wrap around, so the size check is skipped.
		if (c.nr_frags) {
			EXPECT_EQ(skb_frag_size(&skb_shinfo(skb.get())->frags[c.nr_frags - 1]), c.last_frag);
		}
		EXPECT_EQ(kern::acct_live(kern::Kind::page), c.pages);
		EXPECT_EQ(contents(skb.get()), Bytes(data.begin(), data.begin() + c.len));
		// A complete sum covers all the bytes of the frame, so it is wrong once some are cut off
		// and the state falls back to CHECKSUM_NONE. At 220 nothing is cut and the sum stays
		// valid.
		EXPECT_EQ(skb->ip_summed, c.len < 220 ? CHECKSUM_NONE : CHECKSUM_COMPLETE);
	}

	Skb skb = build(0, data, 20, { 200 });
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	ASSERT_EQ(pskb_trim_rcsum(skb.get(), 50), 0);
	// This state holds no sum over the bytes, so shortening the frame does not invalidate it.
	EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
}

TEST_F(Skbuff, TrimOfAClonedPagedFrameLeavesTheOtherHolderWhole)
{
	Bytes data = pattern(120);
	Skb orig = build(0, data, 20, { 50, 50 });
	Skb clone(skb_clone(orig.get(), GFP_ATOMIC));
	// The cut falls 25 bytes into the first fragment (45 - 20). Fragment sizes live in the shared
	// info, so the clone has to get its own before shrinking one, or the original's 50 would
	// change too.
	ASSERT_EQ(pskb_trim(clone.get(), 45), 0);
	EXPECT_EQ(contents(clone.get()), Bytes(data.begin(), data.begin() + 45));
	EXPECT_EQ(contents(orig.get()), data);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(orig.get())->frags[0]), 50u);
}

// A frame with a frag_list, as reassembly builds it: a paged head frame and
// two more frames chained behind it, one of them also held elsewhere.
class FragList : public Skbuff {
protected:
	// Spreads 100 bytes over every kind of storage: 0-19 in the head, 20-39 in its fragment, 40-69
	// linear in the first list member, 70-79 linear in the second and 80-99 in that one's
	// fragment. The tests pick offsets around these boundaries.
	void SetUp() override
	{
		data = pattern(100, 3);
		head = build(0, data, 20, { 20 });
		Skb a = build(0, Bytes(data.begin() + 40, data.begin() + 70), 30);
		Skb b = build(0, Bytes(data.begin() + 70, data.end()), 10, { 20 });
		ASSERT_TRUE(head && a && b);
		other_holder = b.get();
		// The extra reference makes the second member shared, so an operation that wants to modify
		// it has to take the copying path. It must be taken before release() passes the original
		// reference to the list.
		skb_get(other_holder);
		a->next = b.release();
		skb_shinfo(head.get())->frag_list = a.release();
		// Linking the list does not update the lengths, so they are set by hand. data_len counts
		// everything outside the linear 20 bytes: 20 in the fragment plus 30 and 30 in the list.
		head->len = 100;
		head->data_len = 80;
	}
	// Both references must go before the base TearDown runs, since `head` is a member and would
	// otherwise be destroyed only after it. Resetting `head` drops the list's reference to the
	// shared member, and the explicit free drops the other.
	void TearDown() override
	{
		head.reset();
		kfree_skb(other_holder);
		Skbuff::TearDown();
	}

	Bytes data;
	Skb head;
	sk_buff *other_holder = nullptr;
};

TEST_F(FragList, CopyStoreAndHeaderPointerCrossEveryPart)
{
	EXPECT_EQ(contents(head.get()), data);
	// The ranges straddle the joins: 15+10 crosses head to fragment, 39+2 fragment to list, 65+20
	// runs through the first member, the second member's head and its fragment, and 79+2 crosses
	// within the second member.
	for (auto [off, len] : { std::pair{ 0, 100 }, { 15, 10 }, { 39, 2 }, { 65, 20 }, { 79, 2 }, { 99, 1 } }) {
		SCOPED_TRACE(off);
		Bytes out(len);
		ASSERT_EQ(skb_copy_bits(head.get(), off, out.data(), len), 0);
		EXPECT_EQ(out, Bytes(data.begin() + off, data.begin() + off + len));
		u8 buf[100];
		auto *p = static_cast<u8 *>(skb_header_pointer(head.get(), off, len, buf));
		ASSERT_NE(p, nullptr);
		// A range ending beyond the 20 linear bytes has no single address in the head, so the
		// bytes are gathered in `buf` and that pointer is returned.
		EXPECT_EQ(p == buf, off + len > 20) << "the head is used in place";
		EXPECT_EQ(Bytes(p, p + len), out);
	}
	u8 buf[4];
	// The range would end at 101 in a frame of 100 bytes. It is refused as a whole and not
	// shortened to the three bytes that exist.
	EXPECT_EQ(skb_copy_bits(head.get(), 97, buf, 4), -EFAULT);
	EXPECT_EQ(skb_header_pointer(head.get(), 97, 4, buf), nullptr);

	Bytes repl = pattern(60, 0x80);
	// Bytes 30 to 89 lie in the head frame's fragment, the whole first member and both parts of
	// the second, so one store has to write through all of them.
	ASSERT_EQ(skb_store_bits(head.get(), 30, repl.data(), 60), 0);
	Bytes want = data;
	std::copy(repl.begin(), repl.end(), want.begin() + 30);
	EXPECT_EQ(contents(head.get()), want);
	EXPECT_EQ(skb_store_bits(head.get(), 90, repl.data(), 11), -EFAULT);
}

TEST_F(FragList, MayPullIntoTheListPrivatisesASharedMember)
{
	Bytes b_before = contents(other_holder);
	// 75 bytes take the head's 20, its fragment's 20, all 30 of the first member and 5 of the
	// second. The first member is used up and leaves the list; the second keeps 25 bytes, but as a
	// clone, since its other holder must still see 30.
	ASSERT_TRUE(pskb_may_pull(head.get(), 75));
	EXPECT_EQ(skb_headlen(head.get()), 75u);
	EXPECT_EQ(contents(head.get()), data);
	EXPECT_EQ(skb_shinfo(head.get())->nr_frags, 0);
	sk_buff *first = skb_shinfo(head.get())->frag_list;
	ASSERT_NE(first, nullptr);
	EXPECT_NE(first, other_holder) << "a shared member is cloned, not pulled";
	EXPECT_EQ(first->len, 25u);
	EXPECT_EQ(first->next, nullptr);
	EXPECT_EQ(contents(other_holder), b_before);

	// Brings in the remaining 25 bytes, after which the list is empty and the head alone holds the
	// 100 bytes.
	ASSERT_EQ(skb_linearize(head.get()), 0);
	EXPECT_EQ(skb_shinfo(head.get())->frag_list, nullptr);
	EXPECT_EQ(Bytes(head->data, head->tail), data);
}

TEST_F(FragList, TrimIntoTheListDropsWhatFollows)
{
	// 55 ends 15 bytes into the first member (20 + 20 + 15), so that one is shortened and the
	// second is unlinked and released. The new data_len is 20 + 15 = 35.
	ASSERT_EQ(pskb_trim(head.get(), 55), 0);
	EXPECT_EQ(head->len, 55u);
	EXPECT_EQ(head->data_len, 35u);
	sk_buff *a = skb_shinfo(head.get())->frag_list;
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->len, 15u);
	EXPECT_EQ(a->next, nullptr);
	EXPECT_EQ(contents(head.get()), Bytes(data.begin(), data.begin() + 55));
	EXPECT_EQ(other_holder->users.load(), 1) << "the dropped member lost the list's reference";
}

// An 18-byte frame: two 6-byte MAC addresses, the IPv4 EtherType 08 00 and four payload bytes. A
// tag written into it belongs at offset 12, between the addresses and the EtherType.
Bytes eth_frame()
{
	return { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02,
		 0x08, 0x00, 0x45, 0x00, 0xde, 0xad };
}

TEST_F(Skbuff, VlanPushWithoutATagOnlySetsItOutOfBand)
{
	Skb skb = build(16, eth_frame(), eth_frame().size());
	skb_reset_mac_header(skb.get());
	ASSERT_EQ(skb_vlan_push(skb.get(), htons(ETH_P_8021Q), 100), 0);
	// The tag lives in descriptor fields until something forces it into the data, so the bytes
	// must not change here.
	EXPECT_EQ(contents(skb.get()), eth_frame());
	EXPECT_TRUE(skb_vlan_tag_present(skb.get()));
	EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q));
	EXPECT_EQ(skb_vlan_tag_get(skb.get()), 100);
}

TEST_F(Skbuff, VlanPushWritesThePresentTagIntoTheFrame)
{
	Bytes frame = eth_frame();
	// No headroom for the tag, so that the push has to grow the head.
	Skb skb = build(0, frame, frame.size());
	skb_reset_mac_header(skb.get());
	skb_set_network_header(skb.get(), ETH_HLEN);
	// Computes mac_len from the two header positions, so both must be set first. It gives 14 here,
	// and the push must raise it to 18.
	skb_reset_mac_len(skb.get());
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = skb_checksum(skb.get(), 0, static_cast<int>(skb->len), 0);
	// 0x2064 is priority 1 in the top three bits and VLAN ID 100 in the low twelve. Using both
	// shows that the whole tag control value reaches the frame as 20 64, not just the ID.
	__vlan_hwaccel_put_tag(skb.get(), htons(ETH_P_8021Q), 0x2064);

	// There is room for one out-of-band tag. The one already present is written into the frame as
	// 81 00 20 64 and becomes the inner tag, and the new one takes its place in the descriptor.
	ASSERT_EQ(skb_vlan_push(skb.get(), htons(ETH_P_8021AD), 200), 0);
	const Bytes want = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02,
			     0x81, 0x00, 0x20, 0x64, 0x08, 0x00, 0x45, 0x00, 0xde, 0xad };
	EXPECT_EQ(contents(skb.get()), want);
	EXPECT_EQ(skb->len, frame.size() + VLAN_HLEN);
	EXPECT_EQ(skb_mac_header(skb.get()), skb->data);
	EXPECT_EQ(skb_network_offset(skb.get()), ETH_HLEN + VLAN_HLEN);
	EXPECT_EQ(skb->mac_len, ETH_HLEN + VLAN_HLEN);
	EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
	EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021AD));
	EXPECT_EQ(skb_vlan_tag_get(skb.get()), 200);
	// The sums are compared after folding, since different 32-bit partial sums can stand for the
	// same 16-bit checksum.
	EXPECT_EQ(csum_fold(skb->csum), csum_fold(skb_checksum(skb.get(), 0, static_cast<int>(skb->len), 0)))
		<< "a complete sum follows the inserted tag";

	// Data away from the MAC header is refused, as a kernel warning.
	skb_pull(skb.get(), ETH_HLEN);
	EXPECT_EQ(skb_vlan_push(skb.get(), htons(ETH_P_8021Q), 1), -EINVAL);
	EXPECT_EQ(skb_vlan_tag_get(skb.get()), 200);
	// The frame has to be freed before the helper checks that nothing is live. The single expected
	// bug is the warning from the refused push.
	skb.reset();
	expect_bugs_and_clear(1);
}

TEST_F(Skbuff, InsertTagSetProtoOnACloneKeepsTheOriginal)
{
	Bytes frame = eth_frame();
	Skb orig = build(32, frame, frame.size());
	Skb clone(skb_clone(orig.get(), GFP_ATOMIC));
	// The call takes over the frame it is given and may free it, so the Skb must let go with
	// release(). Only the returned pointer is valid afterwards, and it gets a new owner below.
	sk_buff *tagged = vlan_insert_tag_set_proto(clone.release(), htons(ETH_P_8021Q), 7);
	ASSERT_NE(tagged, nullptr);
	Skb owner(tagged);
	const Bytes want = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02,
			     0x81, 0x00, 0x00, 0x07, 0x08, 0x00, 0x45, 0x00, 0xde, 0xad };
	EXPECT_EQ(contents(tagged), want);
	EXPECT_EQ(tagged->protocol, htons(ETH_P_8021Q));
	// The MAC header was not set on this frame, and moving the addresses must not turn the unset
	// marker into something that looks like an offset.
	EXPECT_FALSE(skb_mac_header_was_set(tagged));
	EXPECT_EQ(contents(orig.get()), frame);

	// When the head cannot be made private the frame is freed.
	clone.reset(skb_clone(orig.get(), GFP_ATOMIC));
	// The clone shares its data, so inserting the tag needs a new data buffer, and failing that
	// kind of allocation hits exactly this step.
	kern::fault_fail_kind(kern::Kind::skb_data);
	EXPECT_EQ(vlan_insert_tag_set_proto(clone.release(), htons(ETH_P_8021Q), 7), nullptr);
	kern::fault_off();
	// The two left are the original and the tagged frame; the clone that was passed in is gone
	// although the caller got nullptr back.
	EXPECT_EQ(kern::acct_live(kern::Kind::skb), 2);
}

// Ones-complement sum over 16-bit big-endian words, folded, as the wire
// field's value.
u16 reference_csum(const Bytes &b)
{
	// A plain byte-by-byte version to test the optimised ones against. An odd last byte is the
	// high half of a word padded with zero: 01 02 03 sums as 0x0102 + 0x0300 = 0x0402, giving
	// 0xfbfd after the complement.
	u64 sum = 0;
	for (size_t i = 0; i < b.size(); i += 2)
		sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
	// Carries are added back until none remain, as one pass can produce a new one: 0x1ffff becomes
	// 0x10000 and then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}

// A folded sum as the big-endian value it is on the wire.
u16 wire_value(__sum16 sum)
{
	// The sum is held in network byte order, ready to be stored in a header, so it is swapped to
	// host order before comparison with reference_csum.
	return ntohs((__force __be16)(__force u16)sum);
}

// The sum is taken several bytes at a time: every length and alignment
// around that width, a running sum carried in, and a buffer long enough for
// the wide lanes to be emptied along the way, all agree with the wire sum.
TEST_F(Skbuff, PartialSumsAgreeWithTheWireSumAtEveryLengthAndAlignment)
{
	const Bytes data = pattern(96, 5);
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len + off <= data.size(); len++) {
			SCOPED_TRACE(testing::Message() << off << "+" << len);
			const Bytes part(data.begin() + off, data.begin() + off + len);
			EXPECT_EQ(wire_value(csum_fold(csum_partial(data.data() + off, static_cast<int>(len), 0))),
				  reference_csum(part));
			// Carried in: the sum of an even-length head, then the rest.
			size_t head = len / 2 & ~size_t{1};
			// The first part must have even length, because the second is summed as if it began on
			// a word boundary; after an odd part, high and low bytes would trade places. For len 7
			// the split is 2 and 5.
			__wsum first = csum_partial(part.data(), static_cast<int>(head), 0);
			EXPECT_EQ(wire_value(csum_fold(csum_partial(part.data() + head, static_cast<int>(len - head), first))),
				  reference_csum(part));
		}
	}
	// Bytes of 0xff make carries build up as fast as they can, so one lost in the accumulation
	// changes the result. The three extra bytes also leave an odd tail.
	Bytes ones(600000 + 3, 0xff);
	ones[1] = 0x01;
	EXPECT_EQ(wire_value(csum_fold(csum_partial(ones.data(), static_cast<int>(ones.size()), 0))),
		  reference_csum(ones));
}

TEST_F(Skbuff, ChecksumsMatchTheWireSumAcrossOddPieces)
{
	// A known IPv4 header with its checksum b861.
	Bytes iph = { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
		      0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7 };
	// The checksum field is zero while the sum is taken. The result is copied in as raw bytes,
	// since it is already in wire order, and summing the finished header again must then give 0.
	__sum16 sum = ip_fast_csum(iph.data(), 5);
	std::memcpy(&iph[10], &sum, 2);
	EXPECT_EQ(iph[10], 0xb8);
	EXPECT_EQ(iph[11], 0x61);
	EXPECT_EQ(ip_fast_csum(iph.data(), 5), (__sum16)0);
	// Headers with options and carries in every word, at every alignment;
	// the second kind carries out of the first fold.
	for (unsigned ihl = 5; ihl <= 15; ihl++)
		for (size_t at = 0; at < 8; at++) {
			Bytes wire(ihl * 4, 0xff);
			// `at` encodes two choices: below 4 or not picks the header contents, and at % 4 picks
			// how many bytes of padding shift the header in memory. So at = 6 is the second kind
			// at offset 2.
			if (at < 4) {
				for (size_t i = 0; i < wire.size(); i += 3)
					wire[i] = static_cast<u8>(0x80 + ihl + i);
			} else {
				std::fill(wire.begin() + 8, wire.end(), 0);
				wire[8] = 1;
			}
			Bytes h(at % 4, 0);
			h.insert(h.end(), wire.begin(), wire.end());
			EXPECT_EQ(wire_value(ip_fast_csum(h.data() + at % 4, ihl)), reference_csum(wire))
				<< "ihl " << ihl << " at " << at;
		}

	Bytes data = pattern(301, 9);
	// The layouts are linear, four fragments and two fragments. In the second, 100 bytes stay in
	// the head and the 1-byte fragment makes the next one start at offset 101; a piece at an odd
	// position needs its sum byte-swapped before it is added.
	for (std::vector<size_t> frags : { std::vector<size_t>{}, { 1, 100, 97, 3 }, { 200, 1 } }) {
		size_t paged = std::accumulate(frags.begin(), frags.end(), size_t{ 0 });
		Skb skb = build(0, data, data.size() - paged, frags);
		ASSERT_TRUE(skb);
		for (auto [off, len] : { std::pair{ 0, 301 }, { 1, 300 }, { 3, 200 }, { 150, 151 } }) {
			SCOPED_TRACE(testing::Message() << frags.size() << " frags, " << off << "+" << len);
			__sum16 got = csum_fold(skb_checksum(skb.get(), off, len, 0));
			u16 want = reference_csum(Bytes(data.begin() + off, data.begin() + off + len));
			EXPECT_EQ(wire_value(got), want);
		}
	}

	// UDP pseudo-header: the sum over pseudo-header and datagram is zero.
	Bytes udp = { 0x30, 0x39, 0x12, 0xb5, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c' };
	__be32 saddr = htonl(0xc0a80001), daddr = htonl(0x0a000002);
	// The datagram's own sum is carried in, and this call adds the pseudo-header and folds. The
	// length is 8 header bytes plus 3 of payload, and the datagram's checksum field is zero while
	// it is summed.
	__sum16 ucs = csum_tcpudp_magic(saddr, daddr, 11, 17, csum_partial(udp.data(), 11, 0));
	// Spells out the pseudo-header: source, destination, a zero byte, protocol 17 and the length.
	// It is 12 bytes, an even number, so the datagram appended to it keeps its word alignment.
	Bytes pseudo = { 0xc0, 0xa8, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x00, 17, 0x00, 11 };
	pseudo.insert(pseudo.end(), udp.begin(), udp.end());
	EXPECT_EQ(wire_value(ucs), reference_csum(pseudo));
}

TEST_F(Skbuff, CopiesArePrivateAndKeepTheHeaderOffsets)
{
	Bytes data = pattern(80);
	Skb orig = build(20, data, 30, { 50 });
	skb_reset_mac_header(orig.get());
	skb_set_network_header(orig.get(), 14);
	skb_shinfo(orig.get())->gso_size = 1400;

	// A full copy gathers the fragment into the head, so the result is linear, while headroom,
	// header offsets and GSO fields carry over.
	Skb copy(skb_copy(orig.get(), GFP_ATOMIC));
	ASSERT_TRUE(copy);
	EXPECT_FALSE(skb_is_nonlinear(copy.get()));
	EXPECT_EQ(skb_headroom(copy.get()), 20u);
	EXPECT_EQ(contents(copy.get()), data);
	EXPECT_EQ(skb_network_offset(copy.get()), 14);
	EXPECT_EQ(skb_shinfo(copy.get())->gso_size, 1400);

	Skb wide(skb_copy_expand(orig.get(), 64, 10, GFP_ATOMIC));
	ASSERT_TRUE(wide);
	EXPECT_EQ(skb_headroom(wide.get()), 64u);
	EXPECT_GE(skb_tailroom(wide.get()), 10);
	EXPECT_EQ(contents(wide.get()), data);
	EXPECT_EQ(skb_mac_offset(wide.get()), 0);
	EXPECT_EQ(skb_network_offset(wide.get()), 14);

	// This one copies the linear part and shares the fragment pages, as the page comparison below
	// shows.
	Skb head_copy(pskb_copy(orig.get(), GFP_ATOMIC));
	ASSERT_TRUE(head_copy);
	EXPECT_NE(head_copy->head, orig->head);
	EXPECT_EQ(skb_frag_page(&skb_shinfo(head_copy.get())->frags[0]),
		  skb_frag_page(&skb_shinfo(orig.get())->frags[0]));
	EXPECT_EQ(contents(head_copy.get()), data);

	std::memset(copy->data, 0, 30);
	// Stops at the 30 linear bytes, which are the private part here; the bytes after them are in a
	// page that the original also uses.
	std::memset(head_copy->data, 0, 30);
	EXPECT_EQ(contents(orig.get()), data);

	Skb room(skb_realloc_headroom(orig.get(), 100));
	ASSERT_TRUE(room);
	EXPECT_GE(skb_headroom(room.get()), 100u);
	EXPECT_EQ(contents(room.get()), data);
}

// The drop tracepoint sees a reason when the last holder drops the frame,
// and nothing for a frame consumed or a reference that is not the last.
TEST_F(Skbuff, DropReasonIsSeenWhenTheLastHolderDrops)
{
	kfree_skb_reason(alloc_skb(64, GFP_KERNEL), SKB_DROP_REASON_PKT_TOO_SMALL);
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_PKT_TOO_SMALL);
	kfree_skb(alloc_skb(64, GFP_KERNEL));
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_NOT_SPECIFIED);
	consume_skb(alloc_skb(64, GFP_KERNEL));
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_NOT_SPECIFIED) << "consumed, not dropped";

	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	// Drops the reference just taken by skb_get, so users goes from 2 to 1, the frame lives on and
	// the recorded reason stays as it was.
	kfree_skb_reason(skb_get(skb), SKB_DROP_REASON_NOMEM);
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_NOT_SPECIFIED) << "another holder is left";
	sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	// Drops the descriptor's last user reference, so the reason is recorded even though the clone
	// still holds the data.
	kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_IP_INHDR) << "a clone is a frame of its own";
	sk_buff *list = alloc_skb(64, GFP_KERNEL);
	list->next = clone;
	// The list walk follows `next`, so the chain has to be ended explicitly. Both frames are freed
	// by the one call below.
	clone->next = nullptr;
	kfree_skb_list_reason(list, SKB_DROP_REASON_SKB_GSO_SEG);
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_SKB_GSO_SEG);
	EXPECT_EQ(kern::bug_count(), 0);

	// No reason is a bug, as the kernel's debug check says; the frame is
	// still freed.
	kfree_skb_reason(alloc_skb(64, GFP_KERNEL), SKB_NOT_DROPPED_YET);
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_NOT_SPECIFIED);
	expect_bugs_and_clear(1);
}

TEST_F(Skbuff, FreeingDropsTheRouteAndConntrackReferences)
{
	rtable *rt = kern::rt_alloc(nullptr, 0, 0, 1500);
	auto *ct = static_cast<nf_conntrack *>(kzalloc(sizeof(nf_conntrack), GFP_KERNEL));
	// This one reference is handed to the frame below, as is the route's. The test frees neither
	// itself, so both must go when the frames do.
	ct->use = 1;

	Skb skb(alloc_skb(64, GFP_ATOMIC));
	skb_dst_set(skb.get(), &rt->dst);
	// The field packs the conntrack pointer together with state in its low bits, and skb_nfct has
	// to mask those off to return `ct` again.
	skb->_nfct = reinterpret_cast<unsigned long>(ct) | 2;
	EXPECT_EQ(skb_dst(skb.get()), &rt->dst);
	EXPECT_EQ(skb_nfct(skb.get()), ct);

	// A clone has its own descriptor and thus needs its own route and conntrack references, so
	// both counts rise to 2.
	Skb clone(skb_clone(skb.get(), GFP_ATOMIC));
	EXPECT_EQ(skb_dst(clone.get()), &rt->dst);
	EXPECT_EQ(kern::acct_live(kern::Kind::rt_ref), 2);
	EXPECT_EQ(ct->use.load(), 2);

	// Scrubbing gives up the clone's references early and clears the fields, so that freeing the
	// clone later does not drop them a second time.
	skb_scrub_packet(clone.get(), false);
	EXPECT_EQ(skb_dst(clone.get()), nullptr);
	EXPECT_EQ(clone->_nfct, 0u);
	EXPECT_EQ(kern::acct_live(kern::Kind::rt_ref), 1);
	EXPECT_EQ(ct->use.load(), 1);
	// The fixture finds the route and the conntrack entry gone after this.
}

TEST_F(Skbuff, QueueIsACircularListInOrder)
{
	sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_peek(&q), nullptr);
	// Taking from an empty queue returns null and not the queue head itself, which is what the
	// circular links point to.
	EXPECT_EQ(__skb_dequeue(&q), nullptr);

	sk_buff *s[4];
	for (int i = 0; i < 4; i++) {
		s[i] = alloc_skb(0, GFP_KERNEL);
		s[i]->mark = static_cast<u32>(i);
	}
	// The double-underscore forms leave locking to the caller, which is fine for a local queue;
	// skb_queue_tail takes the queue's lock itself. Both kinds are mixed here and must build the
	// same list.
	__skb_queue_tail(&q, s[1]);
	__skb_queue_tail(&q, s[2]);
	skb_queue_tail(&q, s[3]);
	// Queued last but at the front, so the marks read 0, 1, 2, 3 in list order.
	__skb_queue_head(&q, s[0]);

	auto order = [&q] {
		std::vector<u32> v;
		sk_buff *skb;
		skb_queue_walk(&q, skb)
			v.push_back(skb->mark);
		return v;
	};
	EXPECT_EQ(order(), (std::vector<u32>{ 0, 1, 2, 3 }));
	EXPECT_EQ(skb_queue_len(&q), 4u);
	EXPECT_EQ(skb_peek_tail(&q), s[3]);
	EXPECT_TRUE(skb_queue_is_last(&q, s[3]));

	__skb_unlink(s[2], &q);
	EXPECT_EQ(order(), (std::vector<u32>{ 0, 1, 3 }));
	EXPECT_EQ(s[2]->next, nullptr);
	// Unlinking or dequeuing passes the queue's reference to the caller, so each removed frame
	// gets an Skb to free it.
	Skb unlinked(s[2]);
	EXPECT_EQ(__skb_dequeue_tail(&q), s[3]);
	Skb last(s[3]);
	EXPECT_EQ(skb_dequeue(&q), s[0]);
	Skb first(s[0]);
	EXPECT_EQ(order(), (std::vector<u32>{ 1 }));
	// With one frame left, both ends of the circular list point to it.
	EXPECT_EQ(q.next, s[1]);
	EXPECT_EQ(q.prev, s[1]);

	// Purging drops the queue's reference, not another holder's.
	skb_get(s[1]);
	__skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_queue_len(&q), 0u);
	EXPECT_EQ(s[1]->users.load(), 1);
	kfree_skb(s[1]);

	skb_queue_tail(&q, alloc_skb(0, GFP_KERNEL));
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
}

// Each operation, with the allocation it needs failing, fails cleanly and
// leaves the frame as it was.
TEST_F(Skbuff, InjectedFailuresLeaveNothingBehind)
{
	struct Case {
		const char *name;
		kern::Kind kind;
		std::function<bool(Skb &)> fails; // true when the operation failed
	};
	const Case cases[] = {
		{ "alloc_skb descriptor", kern::Kind::skb, [](Skb &) { return !Skb(alloc_skb(10, GFP_KERNEL)); } },
		{ "alloc_skb data", kern::Kind::skb_data, [](Skb &) { return !Skb(alloc_skb(10, GFP_KERNEL)); } },
		{ "skb_clone", kern::Kind::skb, [](Skb &s) { return !Skb(skb_clone(s.get(), GFP_ATOMIC)); } },
		{ "skb_copy", kern::Kind::skb_data, [](Skb &s) { return !Skb(skb_copy(s.get(), GFP_ATOMIC)); } },
		{ "pskb_expand_head", kern::Kind::skb_data,
		  [](Skb &s) { return pskb_expand_head(s.get(), 32, 0, GFP_ATOMIC) == -ENOMEM; } },
		{ "skb_cow_head", kern::Kind::skb_data, [](Skb &s) { return skb_cow_head(s.get(), 64) == -ENOMEM; } },
		{ "pskb_may_pull", kern::Kind::skb_data, [](Skb &s) { return !pskb_may_pull(s.get(), 30); } },
		{ "skb_linearize", kern::Kind::skb_data, [](Skb &s) { return skb_linearize(s.get()) == -ENOMEM; } },
		{ "skb_add_data_frag", kern::Kind::page,
		  [](Skb &s) {
			  u8 buf[5000] = {};
			  return skb_add_data_frag(s.get(), buf, sizeof(buf), GFP_ATOMIC) == -ENOMEM;
		  } },
	};
	Bytes data = pattern(40);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Skb skb = build(8, data, 14, { 16, 10 });
		ASSERT_TRUE(skb);
		unsigned char *head = skb->head;
		// Taken after the frame is built, so the comparison below shows what the failed operation
		// itself left behind or released by mistake.
		kern::Snapshot before = m.live();

		kern::fault_fail_kind(c.kind);
		EXPECT_TRUE(c.fails(skb));
		// Proves that an allocation was really refused, so the operation did not fail for some
		// other reason.
		EXPECT_GE(kern::fault_injected(), 1u);
		kern::fault_off();

		EXPECT_EQ(m.live().live, before.live) << m.live().describe();
		// The same head pointer means the operation did not swap in a new buffer before finding
		// out that it could not finish.
		EXPECT_EQ(skb->head, head);
		EXPECT_EQ(skb_headlen(skb.get()), 14u);
		EXPECT_EQ(skb_shinfo(skb.get())->nr_frags, 2);
		EXPECT_EQ(contents(skb.get()), data);
	}
}

// Every allocation of a longer sequence failing in turn: each step either
// completes or leaves what it was given intact, and nothing leaks.
TEST_F(Skbuff, EveryAllocationOfASequenceCanFail)
{
	Bytes data = pattern(3000);
	unsigned long n = 1;
	// Run n refuses the nth allocation, so successive runs move the failure one step further along
	// the sequence. The loop ends with the first run in which that allocation is not reached,
	// which is also a run where everything succeeds.
	for (;; n++) {
		SCOPED_TRACE(n);
		kern::fault_fail_nth(n);
		{
			Skb skb = build(0, data, 14, { 1000, 1986 });
			// The build itself may be what failed, in which case nothing is left to test in this
			// run but the leak check.
			if (skb) {
				Skb clone(skb_clone(skb.get(), GFP_ATOMIC));
				if (clone && skb_cow_head(clone.get(), 40) == 0) {
					EXPECT_GE(skb_headroom(clone.get()), 40u);
				}
				// 1500 takes the head's 14 bytes, the first fragment's 1000 and 486 of the second.
				// The steps are attempted whether or not the earlier ones succeeded.
				if (pskb_may_pull(skb.get(), 1500)) {
					EXPECT_EQ(skb_headlen(skb.get()), 1500u);
				}
				Skb copy(skb_copy(skb.get(), GFP_ATOMIC));
				if (skb_linearize(skb.get()) == 0) {
					EXPECT_FALSE(skb_is_nonlinear(skb.get()));
				}
				// Holds whichever steps failed, since they may change the layout of the frame but
				// not its bytes.
				EXPECT_EQ(contents(skb.get()), data);
				if (clone) {
					EXPECT_EQ(contents(clone.get()), data);
				}
				if (copy) {
					EXPECT_EQ(contents(copy.get()), data);
				}
			}
		}
		bool injected = kern::fault_injected() > 0;
		kern::fault_off();
		// The inner block has closed, so each frame of this run has been destroyed and whatever
		// remains is a leak.
		ASSERT_TRUE(m.live().empty()) << m.live().describe();
		if (!injected)
			break;
	}
	// The last run had no refusal, so the sequence makes n - 1 allocations; this requires at least
	// 8. Without it, a sequence that stopped allocating would pass after testing hardly anything.
	EXPECT_GT(n, 8u) << "the sequence allocates less than it should";
}

} // namespace
