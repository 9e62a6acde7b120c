// SPDX-License-Identifier: GPL-2.0-or-later
// The tunnel table: add, update, delete, lookups, dispatch and release.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <linux/rculist.h>
#include <linux/slab.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return cpu_to_be32(static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 |
			   static_cast<u32>(c) << 8 | d);
}

class TunnelTable : public ModuleTest {
protected:
	int add(u16 vlan, u8 encap, __be32 remote = ip(192, 0, 2, 1), u32 key = 0,
		__be16 port = cpu_to_be16(4789))
	{
		return ZQV(zqv_tunnel_add)(vlan, encap, remote, 0, key, port);
	}

	// The VLANs on the list, head first.
	std::vector<u16> vlans()
	{
		std::vector<u16> out;
		struct zqv_tunnel *t;
		rcu_read_lock();
		list_for_each_entry_rcu(t, &ZQV(zqv_ctx)->tunnels, list)
			out.push_back(t->vlan_id);
		rcu_read_unlock();
		return out;
	}

	struct zqv_tunnel *find(u16 vlan)
	{
		rcu_read_lock();
		struct zqv_tunnel *t = ZQV(zqv_tunnel_find)(vlan);
		rcu_read_unlock();
		return t;
	}

	// Gives a record cached routes and neighbours in both generations.
	static void fill_cache(struct zqv_tunnel *t)
	{
		RCU_INIT_POINTER(t->rt, kern::rt_alloc(nullptr, 0, 0, 1500));
		rcu_assign_pointer(t->neigh, kern::neigh_alloc(nullptr, ip(192, 0, 2, 254)));
		t->old_rt = kern::rt_alloc(nullptr, 0, 0, 1500);
		t->old_neigh = kern::neigh_alloc(nullptr, ip(192, 0, 2, 253));
		t->rt_stamp = 12345;
		t->rt_saddr = ip(198, 51, 100, 7);
	}
};

// The list is in VLAN order whatever the order of the adds: a dump goes on
// after the last VLAN it sent.
TEST_F(TunnelTable, AddLogsAndKeepsTheListInVlanOrder)
{
	m.clear_log();
	ASSERT_EQ(add(20, ZQV_ENCAP_SOFTGRE, ip(10, 20, 30, 40), 7), 0);
	ASSERT_EQ(add(30, ZQV_ENCAP_VLAN, 0), 0);
	ASSERT_EQ(add(10, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 1), 100), 0);
	ASSERT_EQ(add(25, ZQV_ENCAP_VLAN, 0), 0);
	ASSERT_EQ(add(4094, ZQV_ENCAP_VLAN, 0), 0);
	ASSERT_EQ(add(0, ZQV_ENCAP_VLAN, 0), 0);
	EXPECT_EQ(vlans(), (std::vector<u16>{0, 10, 20, 25, 30, 4094}));
	EXPECT_EQ(m.log_text(), "zqv_brel: tunnel added vlan=20 encap=4 remote=10.20.30.40\n"
				"zqv_brel: tunnel added vlan=30 encap=1 remote=0.0.0.0\n"
				"zqv_brel: tunnel added vlan=10 encap=2 remote=192.0.2.1\n"
				"zqv_brel: tunnel added vlan=25 encap=1 remote=0.0.0.0\n"
				"zqv_brel: tunnel added vlan=4094 encap=1 remote=0.0.0.0\n"
				"zqv_brel: tunnel added vlan=0 encap=1 remote=0.0.0.0\n");
	for (const auto &l : m.log())
		EXPECT_EQ(l.level, 6);

	// Lookups stop at the first higher VLAN: the gaps and both ends.
	rcu_read_lock();
	for (u16 vlan : {0, 10, 25, 4094})
		EXPECT_EQ(find(vlan)->vlan_id, vlan);
	for (u16 vlan : {1, 15, 26, 31, 4093, 4095, 65535})
		EXPECT_EQ(find(vlan), nullptr) << vlan;
	rcu_read_unlock();
}

TEST_F(TunnelTable, UpdateTakesThePlaceWithAnEmptyCacheAndReleasesTheOld)
{
	ASSERT_EQ(add(10, ZQV_ENCAP_VXLAN), 0);
	ASSERT_EQ(add(20, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 2), 5), 0);
	ASSERT_EQ(add(30, ZQV_ENCAP_VXLAN), 0);

	rcu_read_lock();
	struct zqv_tunnel *old = find(20);
	rcu_read_unlock();
	fill_cache(old);
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::rt_ref)], 2);

	m.clear_log();
	ASSERT_EQ(add(20, ZQV_ENCAP_SOFTGRE, ip(203, 0, 113, 9), 77), 0);
	EXPECT_EQ(m.log_text(), "zqv_brel: tunnel updated vlan=20 encap=4 remote=203.0.113.9\n");
	EXPECT_EQ(vlans(), (std::vector<u16>{10, 20, 30}));

	rcu_read_lock();
	struct zqv_tunnel *t = find(20);
	ASSERT_NE(t, old);
	EXPECT_EQ(t->encap, ZQV_ENCAP_SOFTGRE);
	EXPECT_EQ(t->key, 77u);
	EXPECT_EQ(t->remote_ip, ip(203, 0, 113, 9));
	EXPECT_EQ(t->vni_word, (__be32)0);
	EXPECT_EQ(rcu_access_pointer(t->rt), nullptr);
	EXPECT_EQ(rcu_access_pointer(t->neigh), nullptr);
	EXPECT_EQ(t->old_rt, nullptr);
	EXPECT_EQ(t->old_neigh, nullptr);
	EXPECT_EQ(t->rt_stamp, 0u);
	EXPECT_EQ(t->rt_saddr, (__be32)0);
	rcu_read_unlock();

	// The displaced record goes after a grace period, with its references.
	rcu_barrier();
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::rt_ref)], 0);
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::neigh_ref)], 0);
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::kmalloc)], 3);
}

TEST_F(TunnelTable, VniWord)
{
	struct Case {
		u8 encap;
		u32 key;
		u8 wire[4];
	};
	const Case cases[] = {
		{ZQV_ENCAP_VXLAN, 100, {0x00, 0x00, 0x64, 0x00}},
		{ZQV_ENCAP_VXLAN, 0xFFFFFF, {0xff, 0xff, 0xff, 0x00}},
		{ZQV_ENCAP_VXLAN, 0x12345678, {0x34, 0x56, 0x78, 0x00}},
		{ZQV_ENCAP_SOFTGRE, 100, {0, 0, 0, 0}},
		{ZQV_ENCAP_GRE_UDP, 100, {0, 0, 0, 0}},
	};
	u16 vlan = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "encap " << int(c.encap) << " key " << c.key);
		ASSERT_EQ(add(vlan, c.encap, ip(192, 0, 2, 1), c.key), 0);
		rcu_read_lock();
		struct zqv_tunnel *t = find(vlan);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(0, std::memcmp(&t->vni_word, c.wire, 4));
		EXPECT_EQ(t->key, c.key) << "the key keeps all its bits";
		EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(c.key, c.encap), t);
		rcu_read_unlock();
		vlan++;
	}
}

// A tie goes to the lowest VLAN, the one nearest the head.
TEST_F(TunnelTable, FindByKeyMatchesKeyAndTypeNearestTheHead)
{
	ASSERT_EQ(add(7, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 3), 42), 0);
	ASSERT_EQ(add(5, ZQV_ENCAP_SOFTGRE, ip(192, 0, 2, 1), 42), 0);
	ASSERT_EQ(add(6, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 2), 42), 0);

	rcu_read_lock();
	struct zqv_tunnel *t = ZQV(zqv_tunnel_find_by_key)(42, ZQV_ENCAP_VXLAN);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->vlan_id, 6);
	EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(42, ZQV_ENCAP_SOFTGRE)->vlan_id, 5);
	EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(43, ZQV_ENCAP_VXLAN), nullptr);
	EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(42, ZQV_ENCAP_GRE_UDP), nullptr);
	rcu_read_unlock();

	// An update keeps the position, and with it the tie order.
	ASSERT_EQ(add(6, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 9), 42), 0);
	rcu_read_lock();
	EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(42, ZQV_ENCAP_VXLAN)->vlan_id, 6);
	rcu_read_unlock();

	ASSERT_EQ(ZQV(zqv_tunnel_del)(6), 0);
	rcu_read_lock();
	EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(42, ZQV_ENCAP_VXLAN)->vlan_id, 7);
	rcu_read_unlock();
}

// The index by key answers as a walk of the list in VLAN order would,
// through adds, updates that change the key or the type, and deletes; with
// every VLAN in use, and with many tunnels sharing one key.
TEST_F(TunnelTable, KeyIndexAgreesWithTheListThroughEveryChange)
{
	const u8 encaps[] = {ZQV_ENCAP_VXLAN, ZQV_ENCAP_SOFTGRE};
	// What a walk of the list in VLAN order finds first, for every pair.
	auto check = [&](u32 keys) {
		std::map<std::pair<u32, u8>, struct zqv_tunnel *> first;
		struct zqv_tunnel *t;
		rcu_read_lock();
		list_for_each_entry_rcu(t, &ZQV(zqv_ctx)->tunnels, list)
			first.emplace(std::make_pair(t->key, t->encap), t);
		for (u32 key = 0; key < keys; key++)
			for (u8 encap : encaps) {
				auto it = first.find({key, encap});
				ASSERT_EQ(ZQV(zqv_tunnel_find_by_key)(key, encap),
					  it == first.end() ? nullptr : it->second)
					<< "key " << key << " encap " << int(encap);
			}
		rcu_read_unlock();
	};

	// Every VLAN its own key, then all of them one key.
	for (u16 vlan = 1; vlan <= 4094; vlan++)
		ASSERT_EQ(add(vlan, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 1), vlan), 0);
	check(4100);
	for (int vlan = 4094; vlan >= 1; vlan -= 7)
		ASSERT_EQ(add(static_cast<u16>(vlan), ZQV_ENCAP_VXLAN, ip(192, 0, 2, 1), 5000), 0);
	check(4100);
	rcu_read_lock();
	EXPECT_EQ(ZQV(zqv_tunnel_find_by_key)(5000, ZQV_ENCAP_VXLAN)->vlan_id, 6) << "4094 - 7 * 584";
	rcu_read_unlock();

	// Changes in a fixed pseudo-random order over a few keys, so that keys
	// are shared, handed on and taken back.
	u32 x = 1;
	auto next = [&x] { return x = x * 1103515245 + 12345, (x >> 16) & 0x7fff; };
	for (int i = 0; i < 3000; i++) {
		u16 vlan = static_cast<u16>(next() % 40 + 1);
		u32 key = next() % 6;
		u8 encap = encaps[next() % 2];
		if (next() % 4 == 0)
			ZQV(zqv_tunnel_del)(vlan);
		else
			ASSERT_EQ(add(vlan, encap, ip(192, 0, 2, 1), key), 0);
		if (i % 50 == 0)
			check(6);
	}
	check(6);
	check(5001);
}

TEST_F(TunnelTable, DeleteAndItsFailure)
{
	ASSERT_EQ(add(10, ZQV_ENCAP_VLAN), 0);
	ASSERT_EQ(add(20, ZQV_ENCAP_VLAN), 0);
	m.clear_log();

	EXPECT_EQ(ZQV(zqv_tunnel_del)(30), -ENOENT);
	EXPECT_EQ(m.log_text(), "");
	EXPECT_EQ(vlans(), (std::vector<u16>{10, 20}));

	EXPECT_EQ(ZQV(zqv_tunnel_del)(10), 0);
	EXPECT_EQ(m.log_text(), "zqv_brel: tunnel deleted vlan=10\n");
	EXPECT_EQ(vlans(), (std::vector<u16>{20}));
	rcu_read_lock();
	EXPECT_EQ(find(10), nullptr);
	rcu_read_unlock();
}

TEST_F(TunnelTable, AllocationFailureChangesNothing)
{
	ASSERT_EQ(add(10, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 1), 1), 0);
	m.clear_log();
	m.fail_alloc(1);
	EXPECT_EQ(add(10, ZQV_ENCAP_SOFTGRE, ip(192, 0, 2, 2), 2), -ENOMEM);
	EXPECT_EQ(add(11, ZQV_ENCAP_SOFTGRE), 0) << "only the first allocation fails";
	m.fail_kind(kern::Kind::kmalloc);
	EXPECT_EQ(add(12, ZQV_ENCAP_SOFTGRE), -ENOMEM);
	m.fail_off();

	EXPECT_EQ(vlans(), (std::vector<u16>{10, 11}));
	rcu_read_lock();
	EXPECT_EQ(find(10)->encap, ZQV_ENCAP_VXLAN);
	rcu_read_unlock();
	EXPECT_EQ(m.log_text(), "zqv_brel: tunnel added vlan=11 encap=4 remote=192.0.2.1\n");
}

TEST_F(TunnelTable, TypesWithoutEncapsulationFreeTheFrame)
{
	for (u8 encap : {u8(ZQV_ENCAP_GRE_UDP), u8(7)}) {
		ASSERT_EQ(add(10, encap), 0);
		struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
		ASSERT_NE(skb, nullptr);
		rcu_read_lock();
		EXPECT_EQ(ZQV(zqv_tunnel_encap)(skb, find(10)), -EOPNOTSUPP);
		rcu_read_unlock();
		EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::skb)], 0);
	}
}

// Teardown checks that unload releases every reference exactly once: a
// second release would be reported as a kernel bug.
TEST_F(TunnelTable, UnloadReleasesCachedRoutesOfBothGenerations)
{
	for (u16 vlan : {1, 2, 3}) {
		ASSERT_EQ(add(vlan, ZQV_ENCAP_VXLAN), 0);
		rcu_read_lock();
		fill_cache(find(vlan));
		rcu_read_unlock();
	}
	ASSERT_EQ(ZQV(zqv_tunnel_del)(2), 0);
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::rt_ref)], 4)
		<< "a deleted tunnel's routes go before the command returns";
	m.unload();
	EXPECT_TRUE(machine_clean(m));
}

} // namespace
