// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 output routes over the machine's table: longest prefix, gateway,
// source choice, MTU and the references handed out.
#include <gtest/gtest.h>

#include <linux/err.h>
#include <linux/errno.h>
#include <net/route.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

class Routes : public MachineTest {
protected:
	void SetUp() override
	{
		eth0 = m.add_device({.name = "eth0", .mtu = 1500});
		eth1 = m.add_device({.name = "eth1", .mtu = 9000});
		ASSERT_EQ(m.add_address(eth0, "192.0.2.10/24"), 0);
		ASSERT_EQ(m.add_address(eth1, "198.51.100.1/24"), 0);
		ASSERT_EQ(m.add_address(eth1, "203.0.113.5/24"), 0);
		ASSERT_EQ(m.add_route("0.0.0.0/0", "192.0.2.1", eth0), 0);
		ASSERT_EQ(m.add_route("10.0.0.0/8", "198.51.100.254", eth1), 0);
		ASSERT_EQ(m.add_route("10.1.0.0/16", "203.0.113.254", eth1, "", 1400), 0);
		ASSERT_EQ(m.add_route("10.1.2.0/24", "", eth1, "198.51.100.77"), 0);
	}

	static std::string dotted(__be32 a)
	{
		// A __be32 lies in memory in network order, so reading it by bytes gives the same text on
		// either endianness.
		const auto *b = reinterpret_cast<const u8 *>(&a);
		return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
		       "." + std::to_string(b[3]);
	}

	struct net_device *eth0 = nullptr, *eth1 = nullptr;
};

TEST_F(Routes, LongestPrefixGatewaySourceAndMtu)
{
	const struct {
		const char *daddr, *saddr;
		// Used as a yes/no flag: nonzero means eth0, whose ifindex is filled in by the loop.
		int oif;
		struct net_device *dev;
		const char *gw, *src;
		unsigned int mtu;
	} cases[] = {
		{"8.8.8.8", "", 0, eth0, "192.0.2.1", "192.0.2.10", 1500},
		{"10.9.9.9", "", 0, eth1, "198.51.100.254", "198.51.100.1", 9000},
		// The gateway's subnet picks the source among the device's addresses.
		{"10.1.9.9", "", 0, eth1, "203.0.113.254", "203.0.113.5", 1400},
		// On-link (no gateway), preferred source.
		{"10.1.2.3", "", 0, eth1, "", "198.51.100.77", 9000},
		// A caller's source is kept; an output device narrows the choice.
		{"10.1.2.3", "192.0.2.99", 0, eth1, "", "192.0.2.99", 9000},
		{"10.1.2.3", "", 1, eth0, "192.0.2.1", "192.0.2.10", 1500},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.daddr);
		struct flowi4 fl = {};
		fl.daddr = sim::Machine::ipv4(c.daddr);
		fl.saddr = sim::Machine::ipv4(c.saddr);
		fl.flowi4_oif = c.oif ? eth0->ifindex : 0;
		struct rtable *rt = ip_route_output_key(&init_net, &fl);
		ASSERT_FALSE(IS_ERR(rt));
		EXPECT_EQ(rt->dst.dev, c.dev);
		EXPECT_EQ(rt->rt_gw4, sim::Machine::ipv4(c.gw));
		EXPECT_EQ(rt->rt_gw_family, *c.gw ? AF_INET : 0);
		EXPECT_EQ(dotted(fl.saddr), c.src);
		// The 1400 of the /16 route overrides the 9000 of eth1; routes added without an MTU report
		// the device's.
		EXPECT_EQ(dst_mtu(&rt->dst), c.mtu);
		ip_rt_put(rt);
	}
}

TEST_F(Routes, NoRouteIsNetworkUnreachable)
{
	struct flowi4 fl = {};
	fl.daddr = sim::Machine::ipv4("10.1.2.3");
	fl.flowi4_oif = 999;
	EXPECT_EQ(PTR_ERR(ip_route_output_key(&init_net, &fl)), -ENETUNREACH);

	// Another namespace has its own, empty table.
	struct net *ns = m.add_namespace("blue");
	// Back to no device, so that the failure comes from the empty table and not from the index
	// 999.
	fl.flowi4_oif = 0;
	EXPECT_EQ(PTR_ERR(ip_route_output_key(ns, &fl)), -ENETUNREACH);

	// Routes through a device that is down or gone are not used.
	m.set_up(eth1, false);
	struct rtable *rt = ip_route_output_key(&init_net, &fl);
	ASSERT_FALSE(IS_ERR(rt));
	EXPECT_EQ(rt->dst.dev, eth0) << "the default route takes over";
	ip_rt_put(rt);
	m.delete_device(eth0);
	// The lookup before wrote a source on eth0 into the key; clear it so the next one starts
	// without it.
	fl.saddr = 0;
	EXPECT_EQ(PTR_ERR(ip_route_output_key(&init_net, &fl)), -ENETUNREACH);
	m.set_up(eth1, true);
	// The routes of eth1 outlived its time down and are used again without being added anew.
	rt = ip_route_output_key(&init_net, &fl);
	ASSERT_FALSE(IS_ERR(rt));
	ip_rt_put(rt);

	EXPECT_EQ(m.delete_route("10.1.2.0/24"), 0);
	EXPECT_EQ(m.delete_route("10.1.2.0/24"), -ESRCH);
	// Leaving out the gateway does not make it a different route: the same prefix still clashes.
	EXPECT_EQ(m.add_route("10.0.0.0/8", "", eth1), -EEXIST);
}

TEST_F(Routes, EveryLookupAndCloneIsOneCountedReference)
{
	struct flowi4 fl = {};
	fl.daddr = sim::Machine::ipv4("10.1.9.9");
	struct rtable *a = ip_route_output_key(&init_net, &fl);
	struct rtable *b = ip_route_output_key(&init_net, &fl);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(kern::acct_live(kern::Kind::rt_ref), 2);
	EXPECT_EQ(dst_clone(&a->dst), &a->dst);
	// 2 and not 3: b is an object of its own, so a counts just its lookup and the clone.
	EXPECT_EQ(atomic_read(&a->dst.__refcnt), 2);
	EXPECT_EQ(kern::acct_live(kern::Kind::rt_ref), 3);
	dst_release(&a->dst);
	ip_rt_put(a);
	ip_rt_put(b);
	EXPECT_EQ(kern::acct_live(kern::Kind::rt_ref), 0);

	// A route the allocator cannot give is -ENOBUFS, not a crash.
	m.fail_kind(kern::Kind::kmalloc);
	EXPECT_EQ(PTR_ERR(ip_route_output_key(&init_net, &fl)), -ENOBUFS);
	m.fail_off();
}

TEST_F(Routes, DeviceMtuFollowsChangesWhenTheRouteHasNone)
{
	struct flowi4 fl = {};
	fl.daddr = sim::Machine::ipv4("10.9.0.1");
	struct rtable *rt = ip_route_output_key(&init_net, &fl);
	ASSERT_FALSE(IS_ERR(rt));
	// The route was looked up while the device had 9000, so dst_mtu() must read the device at the
	// time of the call and not a copy in the route.
	m.set_mtu(eth1, 1600);
	EXPECT_EQ(dst_mtu(&rt->dst), 1600u);
	ip_rt_put(rt);
}

} // namespace
