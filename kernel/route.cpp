/*
 * Counts references to routes and neighbours, matching each hold and release with an accounting
 * entry. The allocators take the first reference through the same hold functions, and the release
 * that brings a count to zero frees the object.
 */
#include "kernel/route.h"

#include "kernel/accounting.h"
#include "kernel/neighbour.h"
#include "kernel/slab.h"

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

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	kern::acct_put(kern::Kind::rt_ref);
	// dst is the first member of rtable, so its address is the one kzalloc returned and the whole
	// route goes.
	if (atomic_dec_and_test(&dst->__refcnt))
		kfree(dst);
}

void ip_rt_put(struct rtable *rt)
{
	dst_release(rt ? &rt->dst : nullptr);
}

void neigh_hold(struct neighbour *n)
{
	atomic_inc(&n->refcnt);
	kern::acct_get(kern::Kind::neigh_ref);
}

void neigh_release(struct neighbour *n)
{
	kern::acct_put(kern::Kind::neigh_ref);
	if (atomic_dec_and_test(&n->refcnt))
		kfree(n);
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
	// kzalloc left the count at 0; this makes it 1.
	dst_hold(&rt->dst);
	return rt;
}

struct neighbour *neigh_alloc(struct net_device *dev, __be32 addr)
{
	auto *n = static_cast<struct neighbour *>(kzalloc(sizeof(struct neighbour), GFP_ATOMIC));
	if (!n)
		return nullptr;
	n->dev = dev;
	n->primary_key = addr;
	neigh_hold(n);
	return n;
}

} // namespace kern
