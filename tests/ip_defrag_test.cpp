// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 reassembly: any arrival order, duplicates and overlaps, the last
// fragment's length, expiry, the memory bound, users and namespaces apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <linux/errno.h>
#include <net/ip.h>
#include <net/route.h>
#include "support/module_test.h"
#include "support/packets.h"

using namespace zqvtest;
using namespace std::chrono_literals;

namespace {

// Cuts a known payload into IPv4 fragments, feeds them to ip_defrag and checks the return code,
// the rebuilt packet and the counts of queues, memory and live buffers. A fragment that is held
// gives -EINPROGRESS, one that completes the datagram gives 0, and a refused one gives -EINVAL or
// -ENOMEM. Only on 0 does the test still own the buffer and free it; otherwise ip_defrag has taken
// it over. Queues outlive a call, so steps that reuse an ID depend on what earlier steps left
// behind.
struct Piece {
	unsigned offset; // bytes
	unsigned len;
	bool mf;
};

// Splits a 2000-byte payload at 800 and 1600. Both offsets are multiples of 8, as the IPv4
// fragment offset field requires, and only the piece ending at 2000 has MF clear.
class Defrag : public MachineTest {
protected:
	void SetUp() override { eth0 = m.add_device({.name = "eth0"}); }

	// One fragment of the datagram with `payload`, as the receive path leaves
	// it: data and network header at the IPv4 header, device set.
	struct sk_buff *fragment(const Bytes &payload, Piece p, std::uint16_t id = 0x4242, size_t linear = 0)
	{
		Ip4 h;
		h.id = id;
		// The field counts in units of 8 bytes with the flags above it: the piece at 800 with more
		// to follow becomes 100 | 0x2000 = 0x2064. An offset that is no multiple of 8 is rounded
		// down.
		h.frag = static_cast<std::uint16_t>(p.offset / 8 | (p.mf ? IP_MF : 0));
		// Offset plus length must stay within the payload passed in; cases that reach beyond 2000
		// bytes bring a longer one.
		Bytes part(payload.begin() + p.offset, payload.begin() + p.offset + p.len);
		struct sk_buff *skb = skb_of(ipv4_packet(h, part), 64, linear);
		skb_reset_network_header(skb);
		skb->dev = eth0;
		return skb;
	}

	long live(kern::Kind k) { return m.live().live[static_cast<size_t>(k)]; }

	// Checks a finished datagram without freeing it. The buffer must be linear, with both the
	// network and the MAC header offset at the start of the data.
	static void expect_datagram(struct sk_buff *skb, const Bytes &payload, std::uint16_t id = 0x4242)
	{
		EXPECT_FALSE(skb_is_nonlinear(skb));
		EXPECT_EQ(skb_network_offset(skb), 0);
		EXPECT_EQ(skb_mac_offset(skb), 0);
		Bytes b = bytes_of(skb);
		// Stops here on a wrong size, since the reads below index into the bytes. The full payload
		// gives 20 + 2000 = 2020.
		ASSERT_EQ(b.size(), 20 + payload.size());
		EXPECT_EQ(get16(b, 2), b.size());
		EXPECT_EQ(get16(b, 4), id);
		// Bytes 6 and 7 hold the flags and fragment offset; zero means the packet no longer looks
		// like a fragment.
		EXPECT_EQ(get16(b, 6), 0);
		EXPECT_TRUE(ipv4_header_ok(b, 0));
		EXPECT_EQ(hex(Bytes(b.begin() + 20, b.end())), hex(payload));
	}

	struct net_device *eth0 = nullptr;
	const Bytes payload = pattern(2000, 5);
	const std::vector<Piece> pieces = {{0, 800, true}, {800, 800, true}, {1600, 400, false}};
};

TEST_F(Defrag, AnyOrderCompletesInTheLastArrival)
{
	// Four of the six possible orders, chosen so that every piece is the last to arrive at least
	// once.
	const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
	for (const auto &order : orders) {
		SCOPED_TRACE(::testing::PrintToString(order));
		for (size_t i = 0; i < order.size(); i++) {
			// The middle fragment arrives paged.
			struct sk_buff *skb = fragment(payload, pieces[order[i]], 0x4242, order[i] == 1 ? 30 : 0);
			int rc = ip_defrag(&init_net, skb, IP_DEFRAG_LOCAL_DELIVER);
			if (i + 1 < order.size()) {
				EXPECT_EQ(rc, -EINPROGRESS);
				continue;
			}
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(skb->dev, eth0) << "the frame passed in is the datagram";
			expect_datagram(skb, payload);
			kfree_skb(skb);
		}
		// All orders use the same ID, so anything left over here would mix into the next round.
		EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 0u);
		EXPECT_EQ(kern::ipfrag_mem(&init_net), 0);
		EXPECT_EQ(live(kern::Kind::skb), 0);
	}
}

TEST_F(Defrag, DuplicatesAreDroppedOverlapsDropTheDatagram)
{
	// A repeat is dropped alone; the datagram still completes.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[0]), 0), -EINPROGRESS);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[0]), 0), -EINVAL);
	// Bytes 0 to 399 lie wholly inside the held 0 to 799 and MF is set, so this counts as a repeat
	// even though its length differs. The queue survives.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, {0, 400, true}), 0), -EINVAL);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1]), 0), -EINPROGRESS);
	struct sk_buff *last = fragment(payload, pieces[2]);
	ASSERT_EQ(ip_defrag(&init_net, last, 0), 0);
	expect_datagram(last, payload);
	kfree_skb(last);

	struct Case {
		const char *name;
		// Tried against held bytes 0 to 799 and a last fragment that fixes the length at 2000. {0,
		// 400, false} covers the same range as the harmless repeat above, but with MF clear it
		// claims a total of 400, which contradicts the data held. Likewise {1600, 800, true}
		// reaches 2400, and {1600, 200, false} claims 1800.
		Piece second;
	} cases[] = {
		{"overlaps the end", {400, 800, true}},
		{"covers the first", {0, 1600, true}},
		{"a last fragment short of data held", {0, 400, false}},
		{"a data fragment beyond the last", {1600, 800, true}},
		{"a second, other last fragment", {1600, 200, false}},
	};
	// The same bytes as payload, and more to reach beyond its end.
	const Bytes wide = pattern(2400, 5);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::uint16_t id = 0x5000;
		EXPECT_EQ(ip_defrag(&init_net, fragment(wide, {0, 800, true}, id), 0), -EINPROGRESS);
		EXPECT_EQ(ip_defrag(&init_net, fragment(wide, {1600, 400, false}, id), 0), -EINPROGRESS);
		EXPECT_EQ(ip_defrag(&init_net, fragment(wide, c.second, id), 0), -EINVAL);
		// The conflict discards the whole queue, both held fragments and the new one, which also
		// lets the next round reuse the ID.
		EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 0u);
		EXPECT_EQ(live(kern::Kind::skb), 0);
	}

	// After an overlap the missing piece alone starts a new datagram.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[0], 7), 0), -EINPROGRESS);
	// 700 / 8 rounds down to 87, so this fragment travels at byte 696 and still overlaps the held
	// 0 to 799.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, {700, 200, true}, 7), 0), -EINVAL);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1], 7), 0), -EINPROGRESS);
	EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 1u);
}

TEST_F(Defrag, IncompleteDatagramsExpireAfterThirtySeconds)
{
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[0]), 0), -EINPROGRESS);
	m.advance(20s);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1]), 0), -EINPROGRESS);
	// 20 s + 9.99 s is just short of 30 s after the first fragment. Had the second fragment
	// restarted the timer, the queue would last until 50 s and the check after the next 10 ms
	// would fail.
	m.advance(9990ms);
	EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 1u) << "the clock runs from the first fragment";
	m.advance(10ms);
	EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 0u);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	// The bookkeeping of the queue must go too, not just the fragments it held.
	EXPECT_EQ(live(kern::Kind::kmalloc), 0);

	// A late last fragment begins a queue of its own.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[2]), 0), -EINPROGRESS);
}

TEST_F(Defrag, MemoryBoundRefusesNewFragments)
{
	int rc = 0;
	std::uint16_t id = 0;
	// Each ID gets only its first piece, so no queue completes and memory grows until a fragment
	// is refused.
	while ((rc = ip_defrag(&init_net, fragment(payload, pieces[0], id), 0)) == -EINPROGRESS)
		id++;
	EXPECT_EQ(rc, -ENOMEM);
	// The bound is tested before a fragment is added, so the last one accepted may carry the total
	// past the threshold. The excess stays below 8192 bytes.
	EXPECT_GT(kern::ipfrag_mem(&init_net), IPFRAG_HIGH_THRESH);
	EXPECT_LT(kern::ipfrag_mem(&init_net), IPFRAG_HIGH_THRESH + 8192);
	// Not even a fragment that would complete a datagram gets in.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1], 0), 0), -ENOMEM);

	// Other namespaces have their own budget.
	struct net *blue = m.add_namespace("blue");
	EXPECT_EQ(ip_defrag(blue, fragment(payload, pieces[0], 0), 0), -EINPROGRESS);
	m.delete_namespace(blue);

	// The clock did not move while the queues were filled, so one step of 30 s expires them all
	// and makes room again.
	m.advance(30s);
	EXPECT_EQ(kern::ipfrag_mem(&init_net), 0);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[0], 0), 0), -EINPROGRESS);
}

TEST_F(Defrag, UsersAndNamespacesAreKeptApart)
{
	struct net *blue = m.add_namespace("blue");
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[0]), 0), -EINPROGRESS);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1]), 0), -EINPROGRESS);
	// The final argument is the user. This is the piece that user 0 still lacks, yet under user
	// 100, as in the other namespace, it starts a separate queue.
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[2]), 100), -EINPROGRESS);
	EXPECT_EQ(ip_defrag(blue, fragment(payload, pieces[2]), 0), -EINPROGRESS);
	// One queue for user 0 and one for user 100; the one in blue is not counted here.
	EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 2u);

	struct sk_buff *last = fragment(payload, pieces[2]);
	ASSERT_EQ(ip_defrag(&init_net, last, 0), 0);
	expect_datagram(last, payload);
	kfree_skb(last);

	// A namespace that goes takes its queues along.
	m.delete_namespace(blue);
	EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 1u);
	// What remains is the single fragment held for user 100.
	EXPECT_EQ(live(kern::Kind::skb), 1);
}

TEST_F(Defrag, MalformedFragmentsAreDropped)
{
	struct sk_buff *skb = fragment(payload, pieces[0]);
	// Version 4 with a header length of 4 words is 16 bytes, below the 20-byte minimum.
	skb->data[0] = 0x44; // IHL 4
	EXPECT_EQ(ip_defrag(&init_net, skb, 0), -EINVAL);
	// A datagram longer than IPv4 allows.
	Bytes big = pattern(65600);
	// 65512 / 8 = 8189 still fits the 13-bit offset field, but the data would end at 65552, beyond
	// the 65535-byte limit on an IPv4 packet.
	EXPECT_EQ(ip_defrag(&init_net, fragment(big, {65512, 40, false}), 0), -EINVAL);
	EXPECT_EQ(kern::ipfrag_queue_count(&init_net), 0u);
	EXPECT_EQ(live(kern::Kind::skb), 0);
}

// Leaves two queues pending on purpose, with different IDs and users, and frees nothing itself.
TEST_F(Defrag, PendingQueuesAtTheEndAreTheMachinesToFree)
{
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1]), IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	EXPECT_EQ(ip_defrag(&init_net, fragment(payload, pieces[1], 9), 100), -EINPROGRESS);
}

} // namespace
