// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 output routes: the machine's routing table looked up by flow, with
// counted references on the rtable handed out.
#pragma once

#include <linux/atomic.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include <linux/types.h>

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

// dst->obsolete: FORCE_CHK entries are valid only while dst_check says so.
#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK -1
#define DST_OBSOLETE_KILL -2

struct dst_entry {
	struct net_device *dev;
	atomic_t __refcnt;
	short obsolete;
	// Route MTU, 0 when the route sets none.
	unsigned int mtu;
	// The last reference frees the entry one grace period later, so that
	// readers that found it under RCU may still use it.
	struct rcu_head rcu_head;
};

struct rtable {
	struct dst_entry dst;
	__be32 rt_gw4;
	// AF_INET when the route has a gateway, else 0.
	u8 rt_gw_family;
	// The source the lookup chose.
	__be32 rt_src;
	// The routing generation it was looked up in.
	u32 rt_genid;
};

struct flowi4 {
	int flowi4_oif;
	int flowi4_iif;
	u32 flowi4_mark;
	u8 flowi4_tos;
	u8 flowi4_scope;
	u8 flowi4_proto;
	u8 flowi4_flags;
	__be32 saddr;
	__be32 daddr;
	__be16 fl4_sport;
	__be16 fl4_dport;
};

struct neighbour;
struct sk_buff;

void dst_hold(struct dst_entry *dst);
// A reference on an entry that may be losing its last one meanwhile (found
// under RCU without a reference): false when it already has.
bool dst_hold_safe(struct dst_entry *dst);
struct dst_entry *dst_clone(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
void ip_rt_put(struct rtable *rt);

// The route's MTU when it has one, else its device's.
static inline unsigned int dst_mtu(const struct dst_entry *dst)
{
	if (dst->mtu)
		return dst->mtu;
	return dst->dev ? READ_ONCE(dst->dev->mtu) : 0;
}

// The entry while it still stands for the routing table's current state,
// else NULL: output routes go stale when routes, addresses or the state of a
// device change (a link going down, coming up).
struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie);

// The longest-prefix route to flp->daddr (through flp->flowi4_oif when set)
// over a device that is up, with one reference for the caller; fills
// flp->saddr when it is 0. ERR_PTR(-ENETUNREACH) when there is none. The
// route holds no device reference: routes through a device are flushed when
// it unregisters, and holders must drop theirs by then.
struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp);

// The next hop of a packet on rt: the neighbour of the route's IPv4 gateway
// on its device, or of the packet's own destination (ip_hdr(skb)->daddr)
// when the route has none, created (and starting resolution on its first
// output) when there is none. Returned without a reference, as the kernel
// does: the caller must be inside an RCU read-side section and take its own
// reference with neigh_hold to keep it beyond. ERR_PTR(-ENOBUFS) when an
// entry cannot be allocated, -EINVAL when the device is going away. Routes
// here have no IPv6 gateways, so *is_v6gw is left alone.
struct neighbour *ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb, bool *is_v6gw);

namespace kern {

// A route with one reference, owned by the caller.
struct rtable *rt_alloc(struct net_device *dev, __be32 gw, __be32 src, unsigned int mtu);

// Machine face: the routing table and the addresses of devices.
struct RouteEntry {
	__be32 dst = 0;
	u8 plen = 0;
	__be32 gw = 0;
	struct net_device *dev = nullptr;
	// Preferred source, 0 for the device's address.
	__be32 src = 0;
	unsigned int mtu = 0;
};
// 0, -EINVAL (no device, prefix over 32) or -EEXIST (same prefix and device).
int route_add(struct net *net, const RouteEntry &route);
int route_del(struct net *net, __be32 dst, u8 plen);
int addr_add(struct net_device *dev, __be32 addr, u8 plen);
// Drops the routes through, the addresses and the neighbours of a device
// that goes away.
void fib_flush_dev(struct net_device *dev);
// What a link going down or up does to routing: every route looked up
// before goes stale (and going down drops the device's neighbours).
void fib_link_change(struct net_device *dev, bool up);

} // namespace kern
