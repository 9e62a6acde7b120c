// SPDX-License-Identifier: GPL-2.0-or-later
// Neighbours: the next hop of a route, the header a connected entry puts in
// front, frames waiting for resolution, failed resolution, references, and
// entries going with their device.
#include <gtest/gtest.h>

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/if_ether.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <linux/rcupdate.h>
#include <net/route.h>
#include "support/module_test.h"
#include "support/packets.h"

using namespace zqvtest;
using sim::Frame;

namespace {

constexpr Mac dev_mac = mac_of(0x10);
constexpr Mac gw_mac = mac_of(0x01, 0x06);
constexpr Mac host_mac = mac_of(0x07, 0x0a);

class Neighbours : public MachineTest {
protected:
	void SetUp() override
	{
		eth0 = m.add_device({.name = "eth0", .mtu = 1500, .mac = dev_mac});
		ASSERT_EQ(m.add_address(eth0, "192.0.2.10/24"), 0);
		ASSERT_EQ(m.add_route("0.0.0.0/0", "192.0.2.1", eth0), 0);
		ASSERT_EQ(m.add_route("198.51.100.0/24", "", eth0), 0);
	}

	// An IPv4 packet to dst with id, data at its header, protocol and
	// device set as an encapsulation leaves them.
	struct sk_buff *packet(std::uint32_t dst, std::uint16_t id)
	{
		Ip4 h;
		h.dst = dst;
		h.id = id;
		struct sk_buff *skb = skb_of(ipv4_packet(h, pattern(40)));
		skb_reset_network_header(skb);
		skb->protocol = htons(ETH_P_IP);
		skb->dev = eth0;
		return skb;
	}

	struct rtable *route(const char *daddr)
	{
		struct flowi4 fl = {};
		fl.daddr = sim::Machine::ipv4(daddr);
		return ip_route_output_key(&init_net, &fl);
	}

	// As the tunnel transmit does: the route on the frame, the next hop
	// under RCU, then output.
	int send(const char *daddr, std::uint32_t dst, std::uint16_t id, struct neighbour **held = nullptr)
	{
		struct rtable *rt = route(daddr);
		EXPECT_FALSE(IS_ERR(rt));
		struct sk_buff *skb = packet(dst, id);
		skb_dst_set(skb, dst_clone(&rt->dst));
		rcu_read_lock();
		bool v6gw = false;
		struct neighbour *n = ip_neigh_for_gw(rt, skb, &v6gw);
		int rc;
		if (IS_ERR(n)) {
			kfree_skb(skb);
			rc = static_cast<int>(PTR_ERR(n));
		} else {
			if (held) {
				neigh_hold(n);
				*held = n;
			}
			rc = neigh_output(n, skb, false);
		}
		rcu_read_unlock();
		ip_rt_put(rt);
		return rc;
	}

	std::vector<std::uint16_t> sent_ids()
	{
		std::vector<std::uint16_t> ids;
		for (const Frame &f : m.transmitted(eth0))
			ids.push_back(get16(f, 14 + 4));
		return ids;
	}

	long live(kern::Kind k) { return m.live().live[static_cast<size_t>(k)]; }

	struct net_device *eth0 = nullptr;
};

TEST_F(Neighbours, ConnectedEntryWritesTheEthernetHeader)
{
	ASSERT_EQ(m.add_neighbour("192.0.2.1", gw_mac, eth0), 0);
	ASSERT_EQ(m.add_neighbour("198.51.100.7", host_mac, eth0), 0);
	EXPECT_EQ(m.neighbour_state("192.0.2.1", eth0), NUD_REACHABLE);

	// Through the gateway, then on-link to the packet's own destination;
	// the second frame to each takes the cached header.
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 1), 0);
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 2), 0);
	EXPECT_EQ(send("198.51.100.7", 0xc6336407, 3), 0);
	EXPECT_EQ(send("198.51.100.7", 0xc6336407, 4), 0);
	std::vector<Frame> out = m.transmitted(eth0);
	ASSERT_EQ(out.size(), 4u);
	const Mac next_hop[] = {gw_mac, gw_mac, host_mac, host_mac};
	for (size_t i = 0; i < out.size(); i++) {
		SCOPED_TRACE(i);
		Ip4 h;
		h.dst = i < 2 ? 0xcb007109 : 0xc6336407;
		h.id = static_cast<std::uint16_t>(i + 1);
		EXPECT_EQ(hex(out[i]), hex(ether_frame({next_hop[i], dev_mac, 0x0800}, ipv4_packet(h, pattern(40)))));
	}
	EXPECT_EQ(m.solicitations("192.0.2.1", eth0), 0u) << "a configured answer needs no asking";

	// A new device address shows in the next frame at once.
	constexpr Mac moved = mac_of(0x20);
	ASSERT_EQ(m.set_address(eth0, moved), 0);
	m.clear_frames();
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 5), 0);
	out = m.transmitted(eth0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(hex(Bytes(out[0].begin() + 6, out[0].begin() + 12)), hex(Bytes(moved.begin(), moved.end())));
}

TEST_F(Neighbours, NextHopComesWithoutAReferenceAndIsCreatedOnce)
{
	struct rtable *rt = route("203.0.113.9");
	ASSERT_FALSE(IS_ERR(rt));
	struct sk_buff *skb = packet(0xcb007109, 1);
	rcu_read_lock();
	bool v6gw = false;
	struct neighbour *a = ip_neigh_for_gw(rt, skb, &v6gw);
	struct neighbour *b = ip_neigh_for_gw(rt, skb, &v6gw);
	rcu_read_unlock();
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a, b);
	EXPECT_FALSE(v6gw);
	EXPECT_EQ(a->dev, eth0);
	EXPECT_EQ(a->primary_key, sim::Machine::ipv4("192.0.2.1"));
	EXPECT_EQ(a->nud_state, NUD_NONE) << "resolution starts with the first output";
	EXPECT_EQ(live(kern::Kind::neigh_ref), 0);
	EXPECT_EQ(kern::neigh_entry_count(), 1u);

	neigh_hold(a);
	EXPECT_EQ(live(kern::Kind::neigh_ref), 1);
	neigh_release(a);
	EXPECT_EQ(live(kern::Kind::neigh_ref), 0);

	// No memory for a new entry.
	struct rtable *onlink = route("198.51.100.7");
	m.fail_kind(kern::Kind::kmalloc);
	rcu_read_lock();
	struct neighbour *c = ip_neigh_for_gw(onlink, skb, &v6gw);
	rcu_read_unlock();
	m.fail_off();
	EXPECT_EQ(PTR_ERR(c), -ENOBUFS);
	kfree_skb(skb);
	ip_rt_put(rt);
	ip_rt_put(onlink);
}

TEST_F(Neighbours, UnansweredEntryQueuesTheLastThreeUntilResolved)
{
	for (std::uint16_t id = 1; id <= 5; id++)
		EXPECT_EQ(send("203.0.113.9", 0xcb007109, id), 0);
	EXPECT_TRUE(m.transmitted(eth0).empty());
	EXPECT_EQ(m.neighbour_state("192.0.2.1", eth0), NUD_INCOMPLETE);
	EXPECT_EQ(m.solicitations("192.0.2.1", eth0), 1u) << "asked once while incomplete";
	EXPECT_EQ(live(kern::Kind::skb), 3);

	ASSERT_EQ(m.add_neighbour("192.0.2.1", gw_mac, eth0), 0);
	EXPECT_EQ(sent_ids(), (std::vector<std::uint16_t>{3, 4, 5}));
	EXPECT_EQ(live(kern::Kind::skb), 0);
	for (const Frame &f : m.transmitted(eth0))
		EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 14)),
			  hex(ether_frame({gw_mac, dev_mac, 0x0800}, {})));

	// Made incomplete again, new frames wait again.
	ASSERT_EQ(m.set_neighbour_incomplete("192.0.2.1", eth0), 0);
	m.clear_frames();
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 6), 0);
	EXPECT_TRUE(m.transmitted(eth0).empty());
	EXPECT_EQ(live(kern::Kind::skb), 1);
	ASSERT_EQ(m.add_neighbour("192.0.2.1", gw_mac, eth0), 0);
	EXPECT_EQ(sent_ids(), (std::vector<std::uint16_t>{6}));
}

TEST_F(Neighbours, FailedResolutionDropsWaitingAndLaterFrames)
{
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 1), 0);
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 2), 0);
	EXPECT_EQ(live(kern::Kind::skb), 2);
	ASSERT_EQ(m.set_neighbour_failed("192.0.2.1", eth0), 0);
	EXPECT_EQ(m.neighbour_state("192.0.2.1", eth0), NUD_FAILED);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(live(kern::Kind::rt_ref), 0) << "queued frames held their routes";

	// Each later frame tries again and fails at once.
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 3), 0);
	EXPECT_EQ(m.solicitations("192.0.2.1", eth0), 2u);
	EXPECT_EQ(m.neighbour_state("192.0.2.1", eth0), NUD_FAILED);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_TRUE(m.transmitted(eth0).empty());

	// An answer later makes it reachable.
	ASSERT_EQ(m.add_neighbour("192.0.2.1", gw_mac, eth0), 0);
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 4), 0);
	EXPECT_EQ(sent_ids(), (std::vector<std::uint16_t>{4}));
}

TEST_F(Neighbours, EntriesGoWithTheirDeviceAndHeldOnesTurnIntoBlackholes)
{
	struct neighbour *held = nullptr;
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 1, &held), 0);
	EXPECT_EQ(send("198.51.100.7", 0xc6336407, 2), 0);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(kern::neigh_entry_count(), 2u);
	EXPECT_EQ(live(kern::Kind::skb), 2);

	ASSERT_TRUE(m.delete_device(eth0));
	EXPECT_EQ(kern::neigh_entry_count(), 0u);
	EXPECT_EQ(live(kern::Kind::skb), 0) << "waiting frames freed";

	// A holder that still sends through it loses the frame.
	struct sk_buff *skb = skb_of(pattern(40));
	EXPECT_EQ(neigh_output(held, skb, false), -ENETDOWN);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	neigh_release(held);
	EXPECT_EQ(live(kern::Kind::neigh_ref), 0);
	rcu_barrier(); // entries go one grace period after their last reference
	EXPECT_EQ(live(kern::Kind::kmalloc), 0);
}

TEST_F(Neighbours, PendingEntriesAtTheEndAreTheMachinesToFree)
{
	// Left waiting on purpose: the fixture's final check must still pass.
	EXPECT_EQ(send("203.0.113.9", 0xcb007109, 1), 0);
	EXPECT_EQ(live(kern::Kind::skb), 1);
}

} // namespace
