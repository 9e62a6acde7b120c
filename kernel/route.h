// IPv4 routes as the module holds them: counted references on rtable.
#pragma once

#include "kernel/atomic.h"
#include "kernel/types.h"

struct net_device;

struct dst_entry {
	struct net_device *dev;
	atomic_t __refcnt;
	unsigned int mtu;
};

struct rtable {
	struct dst_entry dst;
	__be32 rt_gw4;
	u8 rt_gw_family;
	__be32 rt_src;
};

void dst_hold(struct dst_entry *dst);
struct dst_entry *dst_clone(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
void ip_rt_put(struct rtable *rt);
static inline unsigned int dst_mtu(const struct dst_entry *dst)
{
	return dst->mtu;
}

namespace kern {
// A route with one reference, owned by the caller.
struct rtable *rt_alloc(struct net_device *dev, __be32 gw, __be32 src, unsigned int mtu);
}
