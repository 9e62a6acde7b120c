// SPDX-License-Identifier: GPL-2.0-or-later
// The per-tunnel route and neighbour cache: lifetime, generations,
// invalidation and detaching by device.
#include <gtest/gtest.h>

#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/route.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Drives the route cache of two tunnels on a simulated machine and checks which route and
// neighbour sit in the current slots (rt, neigh) and which in the previous ones (old_rt,
// old_neigh). A lookup through get_rt() returns the cached route or, once rt_stamp is too old or
// routing has changed, fetches a new one and shifts the pair back one generation. The cache keeps
// the references, so the tests compare pointers and counts without putting routes. They move time
// with m.advance(), which lets them hit the lifetime limit exactly.
class RouteCache : public ModuleTest {
protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		eth = m.add_device({.name = "eth0"});
		eth1 = m.add_device({.name = "eth1"});
		ASSERT_EQ(m.add_address(eth, "198.51.100.2/24"), 0);
		ASSERT_EQ(m.add_address(eth1, "203.0.113.2/24"), 0);
		ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.1", eth), 0);
		ASSERT_EQ(ZQV(zqv_tunnel_add)(10, ZQV_ENCAP_VXLAN, sim::Machine::ipv4("192.0.2.1"), 0, 10,
					      cpu_to_be16(4789)),
			  0);
		ASSERT_EQ(ZQV(zqv_tunnel_add)(20, ZQV_ENCAP_SOFTGRE, sim::Machine::ipv4("192.0.2.2"),
					      sim::Machine::ipv4("203.0.113.2"), 0, 0),
			  0);
	}

	// The pointer is used after the read section ends; that holds because no test here removes a
	// tunnel.
	struct zqv_tunnel *tunnel(u16 vlan)
	{
		rcu_read_lock();
		struct zqv_tunnel *t = ZQV(zqv_tunnel_find)(vlan);
		rcu_read_unlock();
		return t;
	}

	// Returns a borrowed pointer or an ERR_PTR. The reference stays with the cache, so callers
	// must not put it.
	struct rtable *get_rt(struct zqv_tunnel *t, struct flowi4 *fl4)
	{
		rcu_read_lock();
		struct rtable *rt = ZQV(zqv_tunnel_get_rt)(t, fl4);
		rcu_read_unlock();
		return rt;
	}

	// What a transmit does after resolving a neighbour on the route.
	static void store_neigh(struct zqv_tunnel *t, struct neighbour *n)
	{
		// Takes over the caller's reference to n. With A current and B previous, storing C leaves
		// C current and A previous, and B is released once the lock is dropped.
		spin_lock(&t->cache_lock);
		struct neighbour *old = t->old_neigh;
		t->old_neigh = rcu_access_pointer(t->neigh);
		rcu_assign_pointer(t->neigh, n);
		spin_unlock(&t->cache_lock);
		if (old)
			neigh_release(old);
	}

	long refs(kern::Kind k)
	{
		return m.live().live[static_cast<size_t>(k)];
	}

	struct net_device *eth, *eth1;
};

TEST_F(RouteCache, LifetimeIsThirtySeconds)
{
	struct zqv_tunnel *t = tunnel(10);
	struct flowi4 fl4{};
	struct rtable *rt = get_rt(t, &fl4);
	ASSERT_FALSE(IS_ERR(rt));
	EXPECT_EQ(rcu_access_pointer(t->rt), rt);
	EXPECT_EQ(t->rt_stamp, m.ticks());
	EXPECT_EQ(fl4.daddr, sim::Machine::ipv4("192.0.2.1"));
	EXPECT_EQ(fl4.saddr, sim::Machine::ipv4("198.51.100.2")) << "routing chose the source";
	EXPECT_EQ(fl4.flowi4_proto, IPPROTO_UDP);
	EXPECT_EQ(t->rt_saddr, fl4.saddr);
	struct neighbour *n = kern::neigh_alloc(eth, sim::Machine::ipv4("198.51.100.1"));
	store_neigh(t, n);

	// 10 ms short of the limit; the later step of 10 ms lands on exactly 30 s, which already
	// counts as expired.
	m.advance(std::chrono::milliseconds(29990));
	struct flowi4 hit{};
	hit.flowi4_tos = 7;
	EXPECT_EQ(get_rt(t, &hit), rt) << "29.99 s: still cached";
	EXPECT_EQ(hit.saddr, sim::Machine::ipv4("198.51.100.2"));
	EXPECT_EQ(hit.flowi4_proto, IPPROTO_UDP);
	EXPECT_EQ(hit.flowi4_tos, 7) << "a hit leaves the rest of the key alone";
	EXPECT_EQ(rcu_access_pointer(t->neigh), n);

	m.advance(std::chrono::milliseconds(10));
	struct rtable *fresh = get_rt(t, &fl4);
	ASSERT_FALSE(IS_ERR(fresh));
	EXPECT_NE(fresh, rt);
	EXPECT_EQ(rcu_access_pointer(t->rt), fresh);
	EXPECT_EQ(t->old_rt, rt) << "the displaced route stays referenced";
	EXPECT_EQ(rcu_access_pointer(t->neigh), nullptr) << "the neighbour belonged to the old route";
	EXPECT_EQ(t->old_neigh, n);
	// One reference each for rt and old_rt. The neighbour count is 1 because n moved to old_neigh
	// and the current slot is empty.
	EXPECT_EQ(refs(kern::Kind::rt_ref), 2);
	EXPECT_EQ(refs(kern::Kind::neigh_ref), 1);

	// The next refresh releases the first generation.
	m.advance(std::chrono::seconds(31));
	ASSERT_FALSE(IS_ERR(get_rt(t, &fl4)));
	EXPECT_EQ(t->old_rt, fresh);
	EXPECT_EQ(t->old_neigh, nullptr);
	EXPECT_EQ(refs(kern::Kind::rt_ref), 2);
	EXPECT_EQ(refs(kern::Kind::neigh_ref), 0);
}

TEST_F(RouteCache, ConfiguredSourceAndProtocolForGre)
{
	struct flowi4 fl4{};
	struct rtable *rt = get_rt(tunnel(20), &fl4);
	ASSERT_FALSE(IS_ERR(rt));
	EXPECT_EQ(fl4.saddr, sim::Machine::ipv4("203.0.113.2"));
	EXPECT_EQ(fl4.flowi4_proto, IPPROTO_GRE);
}

TEST_F(RouteCache, FailedLookupLeavesTheCacheAsItWas)
{
	struct zqv_tunnel *t = tunnel(10);
	struct flowi4 fl4{};
	struct rtable *rt = get_rt(t, &fl4);
	ASSERT_FALSE(IS_ERR(rt));
	unsigned long stamp = t->rt_stamp;
	ASSERT_EQ(m.delete_route("0.0.0.0/0"), 0);
	// Age the entry to the limit so that the lookup has to ask routing, which now has no match.
	m.advance(std::chrono::seconds(30));
	EXPECT_EQ(PTR_ERR(get_rt(t, &fl4)), -ENETUNREACH);
	EXPECT_EQ(rcu_access_pointer(t->rt), rt);
	// The old stamp must stay: renewing it on failure would keep the expired route in use for
	// another 30 s.
	EXPECT_EQ(t->rt_stamp, stamp);
	EXPECT_EQ(t->old_rt, nullptr);

	ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.1", eth), 0);
	EXPECT_FALSE(IS_ERR(get_rt(t, &fl4))) << "the next frame tries again";
	EXPECT_EQ(t->old_rt, rt);
}

TEST_F(RouteCache, InvalidationExpiresEveryTunnel)
{
	struct flowi4 fl4{};
	struct rtable *a = get_rt(tunnel(10), &fl4);
	struct rtable *b = get_rt(tunnel(20), &fl4);
	// Two seconds is far below the lifetime, so the new routes below can come only from the
	// invalidation.
	m.advance(std::chrono::seconds(2));
	ZQV(zqv_tunnel_invalidate_routes)();
	EXPECT_EQ(rcu_access_pointer(tunnel(10)->rt), a) << "nothing is released by the invalidation";
	// The displaced route is still held in old_rt, so its memory cannot be reused and a different
	// pointer does mean a new route.
	EXPECT_NE(get_rt(tunnel(10), &fl4), a);
	EXPECT_NE(get_rt(tunnel(20), &fl4), b);
}

TEST_F(RouteCache, DetachByDeviceInBothGenerations)
{
	// Current generation through eth0, previous through eth1.
	struct zqv_tunnel *t = tunnel(10);
	struct flowi4 fl4{};
	ASSERT_EQ(m.add_route("192.0.2.0/24", "203.0.113.1", eth1), 0);
	struct rtable *via_b = get_rt(t, &fl4);
	ASSERT_EQ(via_b->dst.dev, eth1);
	store_neigh(t, kern::neigh_alloc(eth1, sim::Machine::ipv4("203.0.113.1")));
	ASSERT_EQ(m.delete_route("192.0.2.0/24"), 0);
	m.advance(std::chrono::seconds(30));
	struct rtable *via_a = get_rt(t, &fl4);
	ASSERT_EQ(via_a->dst.dev, eth);
	// Both generations with their neighbour (a store would release the old).
	struct neighbour *na = kern::neigh_alloc(eth, sim::Machine::ipv4("198.51.100.1"));
	spin_lock(&t->cache_lock);
	// The refresh emptied neigh, so writing it directly loses no reference and leaves old_neigh in
	// place.
	rcu_assign_pointer(t->neigh, na);
	spin_unlock(&t->cache_lock);
	ASSERT_EQ(t->old_rt, via_b);
	ASSERT_NE(t->old_neigh, nullptr);

	struct zqv_tunnel *other = tunnel(20);
	ASSERT_FALSE(IS_ERR(get_rt(other, &fl4)));
	struct rtable *other_rt = rcu_access_pointer(other->rt);

	ZQV(zqv_tunnel_drop_via_dev)(eth1);
	EXPECT_EQ(rcu_access_pointer(t->rt), via_a);
	EXPECT_EQ(t->old_rt, nullptr);
	EXPECT_EQ(rcu_access_pointer(t->neigh), na);
	EXPECT_EQ(t->old_neigh, nullptr);
	EXPECT_EQ(rcu_access_pointer(other->rt), other_rt) << "SoftGRE routes through eth0 are kept";
	// Every tunnel is expired all the same.
	for (struct zqv_tunnel *x : {t, other})
		EXPECT_TRUE(time_after_eq(m.ticks(), x->rt_stamp + ZQV_RT_LIFETIME));

	// Released one grace period later.
	rcu_barrier();
	EXPECT_EQ(refs(kern::Kind::rt_ref), 2);
	EXPECT_EQ(refs(kern::Kind::neigh_ref), 1);

	// Without memory for the deferred release it waits in place.
	m.fail_kind(kern::Kind::kmalloc);
	// No rcu_barrier() follows: with the allocation failing, the references must be gone by the
	// time the call returns.
	ZQV(zqv_tunnel_drop_via_dev)(eth);
	m.fail_off();
	EXPECT_EQ(refs(kern::Kind::rt_ref), 0);
	EXPECT_EQ(refs(kern::Kind::neigh_ref), 0);
}

TEST_F(RouteCache, UpstreamUnregistrationInvalidatesAndDetaches)
{
	dev_hold(eth);
	{
		rtnl_lock();
		int err_ = ZQV(zqv_eth_bind)(eth);
		rtnl_unlock();
		// Checked after the unlock, because a failing ASSERT returns from the test and would leave
		// the rtnl lock held.
		ASSERT_EQ(err_, 0);
	}
	struct flowi4 fl4{};
	ASSERT_FALSE(IS_ERR(get_rt(tunnel(10), &fl4)));
	ASSERT_TRUE(m.delete_device(eth));
	EXPECT_EQ(rcu_access_pointer(tunnel(10)->rt), nullptr);
	rcu_barrier();
	EXPECT_EQ(refs(kern::Kind::rt_ref), 0);
}

// A route that routing no longer stands behind is not used, however young:
// a link going down and up, or a changed table, retires it at once.
TEST_F(RouteCache, StaleRouteIsLookedUpAgain)
{
	struct zqv_tunnel *t = tunnel(10);
	struct flowi4 fl4{};
	struct rtable *first = get_rt(t, &fl4);
	ASSERT_FALSE(IS_ERR(first));
	EXPECT_EQ(get_rt(t, &fl4), first) << "young and valid: reused";
	ASSERT_EQ(m.set_up(eth1, false), 0);
	ASSERT_EQ(m.set_up(eth1, true), 0);
	struct rtable *second = get_rt(t, &fl4);
	ASSERT_FALSE(IS_ERR(second));
	EXPECT_NE(second, first);
	EXPECT_EQ(get_rt(t, &fl4), second);
	ASSERT_EQ(m.add_route("203.0.113.128/25", "203.0.113.1", eth1), 0);
	EXPECT_NE(get_rt(t, &fl4), second) << "a changed table";
}

// The upstream going down drops the cache, neighbour included: what it held
// is gone when the link comes back.
TEST_F(RouteCache, UpstreamFlapDropsTheCache)
{
	dev_hold(eth);
	rtnl_lock();
	int err = ZQV(zqv_eth_bind)(eth);
	rtnl_unlock();
	ASSERT_EQ(err, 0);
	struct zqv_tunnel *t = tunnel(10);
	struct flowi4 fl4{};
	ASSERT_FALSE(IS_ERR(get_rt(t, &fl4)));
	ASSERT_EQ(m.set_up(eth, false), 0);
	// No time has been advanced since the lookup, so it is the down event that expired the stamp.
	EXPECT_TRUE(time_after_eq(m.ticks(), t->rt_stamp + ZQV_RT_LIFETIME));
	ASSERT_EQ(m.set_up(eth, true), 0);
	struct rtable *rt = get_rt(t, &fl4);
	ASSERT_FALSE(IS_ERR(rt));
	EXPECT_EQ(rcu_access_pointer(t->neigh), nullptr) << "resolved again on the new route";
}

} // namespace
