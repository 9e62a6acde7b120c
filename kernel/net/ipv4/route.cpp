// SPDX-License-Identifier: GPL-2.0-or-later
#include <net/route.h>
#include <linux/inetdevice.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel/accounting.h"
#include <asm/byteorder.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <net/neighbour.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>

// Keeps the IPv4 routes and host addresses and turns a flow into a reference-counted rtable.
// Writers change the lists under fib_lock and bump rt_genid; ip_route_output_key searches under
// the same lock and builds a new rtable, whose generation dst_check later compares with the
// current one. __ip_dev_find skips the lock and reads a separate RCU copy of the addresses, so a
// change to them has to republish that copy.
void dst_hold(struct dst_entry *dst)
{
	atomic_inc(&dst->__refcnt);
	kern::acct_get(kern::Kind::rt_ref);
}

struct dst_entry *dst_clone(struct dst_entry *dst)
{
	if (dst)
		dst_hold(dst);
	return dst;
}

// For a dst whose last reference may already be gone: a count of zero stays zero, so an entry
// waiting to be freed is not revived.
bool dst_hold_safe(struct dst_entry *dst)
{
	if (!atomic_inc_not_zero(&dst->__refcnt))
		return false;
	kern::acct_get(kern::Kind::rt_ref);
	return true;
}

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	kern::acct_put(kern::Kind::rt_ref);
	// Readers under RCU may still hold the pointer, hence the delay. What is freed is the address
	// of dst, so dst must stay the first member of the rtable that rt_alloc allocated.
	if (atomic_dec_and_test(&dst->__refcnt))
		kfree_rcu(dst, rcu_head);
}

void ip_rt_put(struct rtable *rt)
{
	dst_release(rt ? &rt->dst : nullptr);
}

namespace {

// Bumped by every change that can make a looked-up route wrong.
std::atomic<u32> rt_genid{1};

void rt_cache_flush()
{
	rt_genid.fetch_add(1, std::memory_order_release);
}

} // namespace

struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
	(void)cookie;
	if (!dst->obsolete)
		return dst;
	// Only this marker asks for the generation test. A route stamped 5 fails it once a route_add
	// has moved the counter to 6, and the caller gets null.
	if (dst->obsolete != DST_OBSOLETE_FORCE_CHK)
		return nullptr;
	auto *rt = container_of(dst, struct rtable, dst);
	return READ_ONCE(rt->rt_genid) == rt_genid.load(std::memory_order_acquire) ? dst : nullptr;
}

namespace kern {

struct rtable *rt_alloc(struct net_device *dev, __be32 gw, __be32 src, unsigned int mtu)
{
	auto *rt = static_cast<struct rtable *>(kzalloc(sizeof(struct rtable), GFP_ATOMIC));
	if (!rt)
		return nullptr;
	rt->dst.dev = dev;
	rt->dst.mtu = mtu;
	rt->rt_gw4 = gw;
	rt->rt_src = src;
	rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
	rt->rt_genid = rt_genid.load(std::memory_order_acquire);
	// kzalloc left the count at 0; this makes it 1, the reference the caller must drop with
	// ip_rt_put.
	dst_hold(&rt->dst);
	return rt;
}

} // namespace kern

namespace {

struct Route {
	struct net *net;
	kern::RouteEntry config;
};

struct Address {
	struct net_device *dev;
	__be32 addr;
	u8 plen;
};

// The table is small and changes rarely; a short lock keeps lookups from
// any context simple.
std::mutex fib_lock;
std::vector<Route> routes;
std::vector<Address> addresses;

// The host's addresses as every receiving CPU asks for them: a copy
// published under RCU, as the kernel's inet_addr_lst hash is read.
struct AddrTable {
	// Must stay first: addr_table_free casts the rcu_head pointer straight to the table.
	struct rcu_head rcu;
	std::size_t n;
	Address *a;
};
AddrTable __rcu *addr_table;

void addr_table_free(struct rcu_head *head)
{
	AddrTable *t = reinterpret_cast<AddrTable *>(head);
	delete[] t->a;
	delete t;
}

// Writers, under fib_lock: a new copy after every change of addresses.
void addr_table_publish()
{
	auto *t = new AddrTable{{}, addresses.size(), new Address[addresses.size()]};
	std::copy(addresses.begin(), addresses.end(), t->a);
	AddrTable *old = rcu_dereference_protected(addr_table, true);
	rcu_assign_pointer(addr_table, t);
	if (old)
		call_rcu(&old->rcu, addr_table_free);
}

__be32 mask_of(u8 plen)
{
	// Shifting by 32 is undefined, hence the separate case for plen 0. A plen of 24 gives
	// 0xffffff00 before htonl.
	return htonl(plen ? ~0u << (32 - plen) : 0u);
}

bool in_prefix(__be32 addr, __be32 prefix, u8 plen)
{
	return ((addr ^ prefix) & mask_of(plen)) == 0;
}

// inet_select_addr: an address of the device on the next hop's subnet,
// else its first one, else none.
__be32 select_addr(const struct net_device *dev, __be32 next_hop)
{
	__be32 first = 0;
	for (const Address &a : addresses) {
		if (a.dev != dev)
			continue;
		if (in_prefix(next_hop, a.addr, a.plen))
			return a.addr;
		if (!first)
			first = a.addr;
	}
	return first;
}

} // namespace

struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	std::unique_lock lk(fib_lock);
	const kern::RouteEntry *best = nullptr;
	for (const Route &r : routes) {
		const kern::RouteEntry &s = r.config;
		if (r.net != net || !in_prefix(flp->daddr, s.dst, s.plen) || !netif_running(s.dev))
			continue;
		if (flp->flowi4_oif && s.dev->ifindex != flp->flowi4_oif)
			continue;
		// The longest prefix wins: of a /16 and a /24 that both match, the /24 is taken, and
		// between equals the one added first.
		if (!best || s.plen > best->plen)
			best = &s;
	}
	if (!best)
		return static_cast<struct rtable *>(ERR_PTR(-ENETUNREACH));
	// best points into routes, which another thread may change once the lock is dropped, so the
	// entry is copied.
	kern::RouteEntry route = *best;
	// The choice is written back to the caller's flow. select_addr walks addresses and so needs
	// fib_lock; without a gateway the destination is itself the next hop.
	if (!flp->saddr)
		flp->saddr = route.src ? route.src : select_addr(route.dev, route.gw ? route.gw : flp->daddr);
	lk.unlock();

	struct rtable *rt = kern::rt_alloc(route.dev, route.gw, flp->saddr, route.mtu);
	if (!rt)
		return static_cast<struct rtable *>(ERR_PTR(-ENOBUFS));
	rt->rt_gw_family = route.gw ? AF_INET : 0;
	return rt;
}

namespace kern {

int route_add(struct net *net, const RouteEntry &route)
{
	if (!route.dev || route.plen > 32)
		return -EINVAL;
	RouteEntry r = route;
	// Host bits are cleared so that the duplicate test here and the comparison in route_del see
	// one form per prefix.
	r.dst &= mask_of(r.plen);
	std::lock_guard g(fib_lock);
	for (const Route &e : routes)
		if (e.net == net && e.config.dst == r.dst && e.config.plen == r.plen && e.config.dev == r.dev)
			return -EEXIST;
	routes.push_back({net, r});
	rt_cache_flush();
	return 0;
}

int route_del(struct net *net, __be32 dst, u8 plen)
{
	std::lock_guard g(fib_lock);
	dst &= mask_of(plen);
	auto n = std::erase_if(routes, [&](const Route &e) {
		return e.net == net && e.config.dst == dst && e.config.plen == plen;
	});
	if (!n)
		return -ESRCH;
	rt_cache_flush();
	return 0;
}

int addr_add(struct net_device *dev, __be32 addr, u8 plen)
{
	if (!dev || plen > 32)
		return -EINVAL;
	std::lock_guard g(fib_lock);
	addresses.push_back({dev, addr, plen});
	addr_table_publish();
	rt_cache_flush();
	return 0;
}

void fib_flush_dev(struct net_device *dev)
{
	{
		std::lock_guard g(fib_lock);
		std::erase_if(routes, [dev](const Route &e) { return e.config.dev == dev; });
		if (std::erase_if(addresses, [dev](const Address &a) { return a.dev == dev; }))
			addr_table_publish();
	}
	rt_cache_flush();
	// The neighbours behind those routes go with the device.
	neigh_ifdown(dev);
}

// Routes stay in the table when a link goes down; ip_route_output_key skips them while the device
// is not running.
void fib_link_change(struct net_device *dev, bool up)
{
	rt_cache_flush();
	if (!up)
		neigh_ifdown(dev);
}

} // namespace kern

struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
	struct net_device *dev = nullptr;

	rcu_read_lock();
	const AddrTable *t = rcu_dereference(addr_table);
	for (std::size_t i = 0; t && i < t->n; i++)
		if (t->a[i].addr == addr && dev_net(t->a[i].dev) == net) {
			dev = t->a[i].dev;
			break;
		}
	// The reference is taken inside the read section; without devref the caller gets a bare
	// pointer.
	if (dev && devref)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
