// SPDX-License-Identifier: GPL-2.0-or-later
/* zqv_brel: tunnel table and route cache, and each tunnel's wire format:
 * encapsulation, decapsulation and inner-packet fragmentation.
 */
#include "zqv_brel.h"

#include <linux/errno.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <linux/ipv6.h>
#include <net/checksum.h>
#include <net/ip.h>
#include <linux/hash.h>
#include <linux/jhash.h>
#include <linux/kernel.h>
#include <net/neighbour.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <net/route.h>
#include <linux/rculist.h>
#include <linux/slab.h>

static unsigned int zqv_tunnel_mtu(const struct rtable *rt);
static int zqv_encap_vxlan(struct sk_buff *skb, struct zqv_tunnel *t);
static int zqv_vxlan_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			  struct flowi4 *fl4, bool outer_df);
static int zqv_encap_softgre(struct sk_buff *skb, struct zqv_tunnel *t);
static int zqv_gre_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			struct flowi4 *fl4, int gre_hlen, bool outer_df);
static struct iphdr *zqv_gre_build_headers(struct sk_buff *skb, struct zqv_tunnel *t,
					   struct rtable *rt, struct flowi4 *fl4, int gre_hlen,
					   bool outer_df);
static int zqv_inner_frag_xmit_vxlan(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
				     struct flowi4 *fl4);
static int zqv_inner_frag_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			       struct flowi4 *fl4, int gre_hlen);
static void zqv_defer_drop(struct rtable *rt, struct neighbour *n);
static void zqv_rt_drop_rcu(struct rcu_head *head);

int zqv_tunnel_init(void)
{
	INIT_LIST_HEAD(&zqv_ctx.tunnels);
	mutex_init(&zqv_ctx.tunnel_lock);
	/* 0 is no generation to a dump. */
	zqv_ctx.tunnel_gen = 1;
	return 0;
}

/* Called once no reader can see the tunnel any more. */
static void zqv_tunnel_release(struct zqv_tunnel *t)
{
	struct neighbour *n;
	struct rtable *rt;

	n = rcu_dereference_protected(t->neigh, 1);
	if (n)
		neigh_release(n);
	rt = rcu_dereference_protected(t->rt, 1);
	if (rt)
		ip_rt_put(rt);
	if (t->old_neigh)
		neigh_release(t->old_neigh);
	if (t->old_rt)
		ip_rt_put(t->old_rt);
	free_percpu(t->stats);
	kfree(t);
}

void zqv_tunnel_exit(void)
{
	struct zqv_tunnel *t, *tmp;
	LIST_HEAD(dead);

	mutex_lock(&zqv_ctx.tunnel_lock);
	list_for_each_entry(t, &zqv_ctx.tunnels, list) {
		RCU_INIT_POINTER(zqv_ctx.tunnel_of[t->vlan_id], NULL);
		hlist_del_init_rcu(&t->key_node);
	}
	list_splice_init(&zqv_ctx.tunnels, &dead);
	mutex_unlock(&zqv_ctx.tunnel_lock);

	synchronize_rcu();

	list_for_each_entry_safe(t, tmp, &dead, list)
		zqv_tunnel_release(t);
}

/* One load for the data path; the list, in VLAN order, is for the walks. */
struct zqv_tunnel *zqv_tunnel_find(u16 vlan_id)
{
	if (vlan_id >= VLAN_N_VID)
		return NULL;
	return rcu_dereference_check(zqv_ctx.tunnel_of[vlan_id],
				     lockdep_is_held(&zqv_ctx.tunnel_lock));
}

static struct hlist_head *zqv_key_bucket(u32 key, u8 encap)
{
	return &zqv_ctx.tunnel_by_key[hash_32(jhash_2words(key, encap, 0), ZQV_KEY_HASH_BITS)];
}

/* The lowest VLAN's tunnel of that type with that key, by one lookup: a
 * bucket holds one tunnel per pair, whatever number share a key.
 */
ZQV_VISIBLE_IF_TEST struct zqv_tunnel *zqv_tunnel_find_by_key(u32 key, u8 encap)
{
	struct zqv_tunnel *t;

	hlist_for_each_entry_rcu(t, zqv_key_bucket(key, encap), key_node,
				 lockdep_is_held(&zqv_ctx.tunnel_lock)) {
		if (t->key == key && t->encap == encap)
			return t;
	}
	return NULL;
}

/* After a change of the list: the pair's first tunnel in VLAN order is the
 * one in its bucket. A replaced node keeps its next pointer for readers on
 * it, as a deleted one does.
 */
static void zqv_key_reindex(u32 key, u8 encap)
{
	struct zqv_tunnel *t, *owner = NULL, *cur;

	lockdep_assert_held(&zqv_ctx.tunnel_lock);
	list_for_each_entry(t, &zqv_ctx.tunnels, list) {
		if (t->key == key && t->encap == encap) {
			owner = t;
			break;
		}
	}
	cur = zqv_tunnel_find_by_key(key, encap);
	if (cur == owner)
		return;
	if (cur && owner) {
		hlist_replace_rcu(&cur->key_node, &owner->key_node);
		cur->key_node.pprev = NULL;
	} else if (cur) {
		hlist_del_init_rcu(&cur->key_node);
	} else {
		hlist_add_head_rcu(&owner->key_node, zqv_key_bucket(key, encap));
	}
}

/* Writers only: the first record whose VLAN is not below vlan_id, or the
 * list head when there is none. The list is in VLAN order, so that a dump
 * resumes after the last VLAN it sent whatever changed meanwhile.
 */
static struct list_head *zqv_tunnel_pos_locked(u16 vlan_id)
{
	struct zqv_tunnel *t;

	lockdep_assert_held(&zqv_ctx.tunnel_lock);
	list_for_each_entry(t, &zqv_ctx.tunnels, list) {
		if (t->vlan_id >= vlan_id)
			return &t->list;
	}
	return &zqv_ctx.tunnels;
}

static struct zqv_tunnel *zqv_tunnel_find_locked(u16 vlan_id)
{
	return rcu_dereference_protected(zqv_ctx.tunnel_of[vlan_id],
					 lockdep_is_held(&zqv_ctx.tunnel_lock));
}

/* Every change of the list, so that a dump it overlaps says so. */
static void zqv_tunnel_gen_inc(void)
{
	unsigned int gen = zqv_ctx.tunnel_gen + 1;

	lockdep_assert_held(&zqv_ctx.tunnel_lock);
	WRITE_ONCE(zqv_ctx.tunnel_gen, gen ? gen : 1);
}

static struct zqv_tunnel_stats __percpu *zqv_tunnel_stats_alloc(void)
{
	struct zqv_tunnel_stats __percpu *stats;
	unsigned int cpu;

	stats = alloc_percpu(struct zqv_tunnel_stats);
	if (!stats)
		return NULL;
	for_each_possible_cpu(cpu)
		u64_stats_init(&per_cpu_ptr(stats, cpu)->syncp);
	return stats;
}

/* A replacement takes the figures over, so that a change of the remote or
 * the key does not reset them. Frames still on the old record count into
 * the same areas until the grace period ends.
 */
static void zqv_tunnel_take_stats(struct zqv_tunnel *t, struct zqv_tunnel *old)
{
	free_percpu(t->stats);
	t->stats = old->stats;
}

int zqv_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key,
		   __be16 dst_port)
{
	struct zqv_tunnel *t, *old;

	t = (struct zqv_tunnel *)(kzalloc(sizeof(*t), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t->stats = zqv_tunnel_stats_alloc();
	if (!t->stats) {
		kfree(t);
		return -ENOMEM;
	}

	t->remote_ip = remote_ip;
	t->local_ip = local_ip;
	t->key = key;
	t->dst_port = dst_port;
	t->vlan_id = vlan_id;
	t->encap = encap;
	spin_lock_init(&t->cache_lock);
	INIT_HLIST_NODE(&t->key_node);
	if (encap == ZQV_ENCAP_VXLAN)
		t->vni_word = cpu_to_be32(key << 8);

	mutex_lock(&zqv_ctx.tunnel_lock);
	zqv_tunnel_gen_inc();
	old = zqv_tunnel_find_locked(vlan_id);
	if (old) {
		zqv_tunnel_take_stats(t, old);
		list_replace_rcu(&old->list, &t->list);
		rcu_assign_pointer(zqv_ctx.tunnel_of[vlan_id], t);
		zqv_key_reindex(old->key, old->encap);
		zqv_key_reindex(t->key, t->encap);
		mutex_unlock(&zqv_ctx.tunnel_lock);
		/* No frame may still go the old way once the command returns. */
		synchronize_net();
		old->stats = NULL;
		zqv_tunnel_release(old);
		pr_info("tunnel updated vlan=%u encap=%d remote=%pI4\n", t->vlan_id, t->encap,
			&t->remote_ip);
		zqv_notify_tunnel(t, ZQV_EVENT_CHANGE);
		return 0;
	}

	/* Before the first higher VLAN, or at the tail. */
	list_add_tail_rcu(&t->list, zqv_tunnel_pos_locked(vlan_id));
	rcu_assign_pointer(zqv_ctx.tunnel_of[vlan_id], t);
	zqv_key_reindex(t->key, t->encap);
	mutex_unlock(&zqv_ctx.tunnel_lock);
	pr_info("tunnel added vlan=%u encap=%d remote=%pI4\n", t->vlan_id, t->encap, &t->remote_ip);
	zqv_notify_tunnel(t, ZQV_EVENT_NEW);
	return 0;
}

int zqv_tunnel_del(u16 vlan_id)
{
	struct zqv_tunnel *t;

	mutex_lock(&zqv_ctx.tunnel_lock);
	t = zqv_tunnel_find_locked(vlan_id);
	if (!t) {
		mutex_unlock(&zqv_ctx.tunnel_lock);
		return -ENOENT;
	}
	zqv_tunnel_gen_inc();
	list_del_rcu(&t->list);
	RCU_INIT_POINTER(zqv_ctx.tunnel_of[vlan_id], NULL);
	zqv_key_reindex(t->key, t->encap);
	mutex_unlock(&zqv_ctx.tunnel_lock);

	/* Frames in flight are gone to the remote before the command returns. */
	synchronize_net();
	zqv_notify_tunnel(t, ZQV_EVENT_DEL);
	zqv_tunnel_release(t);
	pr_info("tunnel deleted vlan=%u\n", vlan_id);
	return 0;
}

/* Under RCU or tunnel_lock: the record and its counters stay meanwhile. */
void zqv_tunnel_sum_stats(const struct zqv_tunnel *t, struct zqv_tunnel_sum *sum)
{
	unsigned int cpu, i;

	memset(sum, 0, sizeof(*sum));
	for_each_possible_cpu(cpu) {
		const struct zqv_tunnel_stats *s = per_cpu_ptr(t->stats, cpu);
		struct zqv_tunnel_sum one;
		unsigned int start;

		do {
			start = u64_stats_fetch_begin(&s->syncp);
			one.tx_pkts = s->tx_pkts;
			one.tx_bytes = s->tx_bytes;
			one.rx_pkts = s->rx_pkts;
			one.rx_bytes = s->rx_bytes;
			memcpy(one.drops, s->drops, sizeof(one.drops));
		} while (u64_stats_fetch_retry(&s->syncp, start));

		sum->tx_pkts += one.tx_pkts;
		sum->tx_bytes += one.tx_bytes;
		sum->rx_pkts += one.rx_pkts;
		sum->rx_bytes += one.rx_bytes;
		for (i = 0; i < ARRAY_SIZE(sum->drops); i++)
			sum->drops[i] += one.drops[i];
	}
}

/* Frees a frame the tunnel drops, counted under why. */
static void zqv_tunnel_drop(struct sk_buff *skb, struct zqv_tunnel *t, enum zqv_drop why,
			    enum skb_drop_reason reason)
{
	zqv_count_drop(t, why);
	kfree_skb_reason(skb, reason);
}

/* The result of a transmit that took the frame: 0, or -EIO counted. */
static int zqv_tunnel_sent(struct zqv_tunnel *t, int err)
{
	err = net_xmit_eval(err);
	if (!err)
		return 0;
	zqv_count_drop(t, err == -ENOMEM ? ZQV_DROP_NO_MEMORY : ZQV_DROP_XMIT);
	return -EIO;
}

int zqv_tunnel_encap(struct sk_buff *skb, struct zqv_tunnel *t)
{
	switch (t->encap) {
	case ZQV_ENCAP_VXLAN:
		return zqv_encap_vxlan(skb, t);
	case ZQV_ENCAP_SOFTGRE:
		return zqv_encap_softgre(skb, t);
	default:
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_TUNNEL, SKB_DROP_REASON_UNHANDLED_PROTO);
		return -EOPNOTSUPP;
	}
}

/* Route and neighbour cache */

static u8 zqv_tunnel_proto(const struct zqv_tunnel *t)
{
	return t->encap == ZQV_ENCAP_VXLAN ? IPPROTO_UDP : IPPROTO_GRE;
}

static struct rtable *zqv_tunnel_resolve_cache(struct zqv_tunnel *t, struct flowi4 *fl4)
{
	struct neighbour *old_neigh;
	struct rtable *rt, *old_rt;

	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = t->remote_ip;
	fl4->saddr = t->local_ip;
	fl4->flowi4_proto = zqv_tunnel_proto(t);

	rt = ip_route_output_key(zqv_net(), fl4);
	if (IS_ERR(rt))
		return rt;

	spin_lock(&t->cache_lock);
	old_neigh = t->old_neigh;
	old_rt = t->old_rt;
	t->old_neigh = rcu_dereference_protected(t->neigh, lockdep_is_held(&t->cache_lock));
	t->old_rt = rcu_dereference_protected(t->rt, lockdep_is_held(&t->cache_lock));
	/* The neighbour was the old route's: the next frame resolves one. */
	RCU_INIT_POINTER(t->neigh, NULL);
	/* Lock-free readers take the source with the route it came with. */
	WRITE_ONCE(t->rt_saddr, fl4->saddr);
	rcu_assign_pointer(t->rt, rt);
	WRITE_ONCE(t->rt_stamp, jiffies);
	spin_unlock(&t->cache_lock);

	/* A frame still on them holds no reference: the kernel frees routes
	 * and neighbours a grace period after the last one.
	 */
	if (old_neigh)
		neigh_release(old_neigh);
	if (old_rt)
		ip_rt_put(old_rt);
	return rt;
}

/* A route stays while young and while routing still stands behind it: a
 * link that went down, or a changed table, retires it at once.
 */
static bool zqv_rt_usable(struct zqv_tunnel *t, struct rtable *rt)
{
	return rt && time_before(jiffies, READ_ONCE(t->rt_stamp) + ZQV_RT_LIFETIME) &&
	       dst_check(&rt->dst, 0);
}

ZQV_VISIBLE_IF_TEST struct rtable *zqv_tunnel_get_rt(struct zqv_tunnel *t, struct flowi4 *fl4)
{
	struct rtable *rt = rcu_dereference(t->rt);

	if (zqv_rt_usable(t, rt)) {
		fl4->daddr = t->remote_ip;
		fl4->saddr = READ_ONCE(t->rt_saddr);
		fl4->flowi4_proto = zqv_tunnel_proto(t);
		return rt;
	}
	return zqv_tunnel_resolve_cache(t, fl4);
}

static void zqv_tunnel_expire(struct zqv_tunnel *t)
{
	WRITE_ONCE(t->rt_stamp, jiffies - (ZQV_RT_LIFETIME + 1));
}

void zqv_tunnel_invalidate_routes(void)
{
	struct zqv_tunnel *t;

	rcu_read_lock();
	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list) {
		spin_lock_bh(&t->cache_lock);
		zqv_tunnel_expire(t);
		spin_unlock_bh(&t->cache_lock);
	}
	rcu_read_unlock();
}

static void zqv_rt_drop_rcu(struct rcu_head *head)
{
	struct zqv_rt_drop *d = container_of(head, struct zqv_rt_drop, rcu);

	if (d->rt)
		ip_rt_put(d->rt);
	if (d->neigh)
		neigh_release(d->neigh);
	kfree(d);
}

static void zqv_defer_drop(struct rtable *rt, struct neighbour *n)
{
	struct zqv_rt_drop *d;

	if (!rt && !n)
		return;

	d = (struct zqv_rt_drop *)(kzalloc(sizeof(*d), GFP_KERNEL));
	if (!d) {
		synchronize_rcu();
		if (rt)
			ip_rt_put(rt);
		if (n)
			neigh_release(n);
		return;
	}
	d->rt = rt;
	d->neigh = n;
	call_rcu(&d->rcu, zqv_rt_drop_rcu);
}

static bool zqv_rt_via(const struct rtable *rt, const struct net_device *dev)
{
	return rt && rt->dst.dev == dev;
}

/* The cached route, if it leaves through dev. */
static struct rtable *zqv_detach_rt(struct zqv_tunnel *t, const struct net_device *dev)
{
	struct rtable *rt = rcu_dereference_protected(t->rt, lockdep_is_held(&t->cache_lock));

	if (!zqv_rt_via(rt, dev))
		return NULL;
	RCU_INIT_POINTER(t->rt, NULL);
	return rt;
}

static struct rtable *zqv_detach_old_rt(struct zqv_tunnel *t, const struct net_device *dev)
{
	struct rtable *rt = t->old_rt;

	lockdep_assert_held(&t->cache_lock);
	if (!zqv_rt_via(rt, dev))
		return NULL;
	t->old_rt = NULL;
	return rt;
}

static struct neighbour *zqv_detach_neigh(struct zqv_tunnel *t, const struct net_device *dev)
{
	struct neighbour *n = rcu_dereference_protected(t->neigh, lockdep_is_held(&t->cache_lock));

	if (!n || n->dev != dev)
		return NULL;
	RCU_INIT_POINTER(t->neigh, NULL);
	return n;
}

static struct neighbour *zqv_detach_old_neigh(struct zqv_tunnel *t, const struct net_device *dev)
{
	struct neighbour *n = t->old_neigh;

	lockdep_assert_held(&t->cache_lock);
	if (!n || n->dev != dev)
		return NULL;
	t->old_neigh = NULL;
	return n;
}

void zqv_tunnel_drop_via_dev(const struct net_device *dev)
{
	struct rtable *rt, *old_rt;
	struct neighbour *n, *old_n;
	struct zqv_tunnel *t;

	mutex_lock(&zqv_ctx.tunnel_lock);
	list_for_each_entry(t, &zqv_ctx.tunnels, list) {
		spin_lock_bh(&t->cache_lock);
		rt = zqv_detach_rt(t, dev);
		old_rt = zqv_detach_old_rt(t, dev);
		n = zqv_detach_neigh(t, dev);
		old_n = zqv_detach_old_neigh(t, dev);
		zqv_tunnel_expire(t);
		spin_unlock_bh(&t->cache_lock);

		zqv_defer_drop(rt, n);
		zqv_defer_drop(old_rt, old_n);
	}
	mutex_unlock(&zqv_ctx.tunnel_lock);
}

/* Encapsulation: shared steps */

#define ZQV_VXLAN_OVERHEAD 36
#define ZQV_VXLAN_FLAGS 0x08000000
#define ZQV_OUTER_TTL 64

static unsigned int zqv_tunnel_mtu(const struct rtable *rt)
{
	unsigned int base = READ_ONCE(zqv_ctx.eth_mtu);
	unsigned int cap = READ_ONCE(tunnel_mtu);

	if (!base)
		base = dst_mtu(&rt->dst);
	if (cap && cap < base)
		return cap;
	return base;
}

static void zqv_scrub(struct sk_buff *skb)
{
	skb_clear_tstamp(skb);
	skb_clear_hash(skb);
	nf_reset_ct(skb);
	skb->ignore_df = 0;
	skb->skb_iif = 0;
}

static struct iphdr *zqv_push_outer_iph(struct sk_buff *skb, const struct zqv_tunnel *t,
					const struct flowi4 *fl4, u8 proto, bool outer_df)
{
	unsigned short segs = skb_shinfo(skb)->gso_segs;
	struct iphdr *iph;

	iph = (struct iphdr *)(skb_push(skb, sizeof(*iph)));
	skb_reset_network_header(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = 0;
	iph->tot_len = htons(skb->len);
	iph->frag_off = outer_df ? htons(IP_DF) : 0;
	iph->ttl = ZQV_OUTER_TTL;
	iph->protocol = proto;
	iph->saddr = t->local_ip ? t->local_ip : fl4->saddr;
	iph->daddr = t->remote_ip;
	__ip_select_ident(zqv_net(), iph, segs ? segs : 1);
	ip_send_check(iph);

	skb->protocol = htons(ETH_P_IP);
	return iph;
}

/* Resolves the next hop on rt, sends the frame through it and stores it for
 * the later frames of the route: once per route.
 */
static int zqv_tunnel_neigh_resolve(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
				    bool vxlan)
{
	struct neighbour *n, *old;
	bool is_v6gw = false;

	/* The cache may have let go of the route meanwhile. */
	if (!dst_hold_safe(&rt->dst)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_ROUTE, SKB_DROP_REASON_IP_OUTNOROUTES);
		return -EHOSTUNREACH;
	}
	skb_dst_set(skb, &rt->dst);
	n = ip_neigh_for_gw(rt, skb, &is_v6gw);
	if (IS_ERR_OR_NULL(n)) {
		if (vxlan)
			net_warn_ratelimited("neigh lookup failed for VXLAN xmit\n");
		else
			net_warn_ratelimited("neigh lookup failed for GRE xmit\n");
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_ROUTE, SKB_DROP_REASON_NEIGH_CREATEFAIL);
		return -EHOSTUNREACH;
	}

	/* Stored only while it can be held, and only for the route that is
	 * still current: another CPU may have replaced it meanwhile.
	 */
	old = NULL;
	if (refcount_inc_not_zero(&n->refcnt)) {
		spin_lock(&t->cache_lock);
		if (rcu_access_pointer(t->rt) == rt) {
			old = t->old_neigh;
			t->old_neigh = rcu_dereference_protected(t->neigh,
								 lockdep_is_held(&t->cache_lock));
			rcu_assign_pointer(t->neigh, n);
		} else {
			old = n;
		}
		spin_unlock(&t->cache_lock);
	}
	if (old)
		neigh_release(old);

	return zqv_tunnel_sent(t, neigh_output(n, skb, false));
}

/*
 * The neighbour steps of the route cache: the cached neighbour as
 * ip_finish_output2 uses one, inside the frame's read-side section and
 * without a reference of its own; or a fresh one resolved on the route.
 */
static int zqv_tunnel_neigh_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
				 bool vxlan)
{
	struct neighbour *n;

	n = rcu_dereference(t->neigh);
	if (likely(n)) {
		skb_dst_drop(skb);
		return zqv_tunnel_sent(t, neigh_output(n, skb, false));
	}
	return zqv_tunnel_neigh_resolve(skb, t, rt, vxlan);
}

static int zqv_ip_output(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt)
{
	/* The IPv4 layer reads its options and flags from there. */
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	skb_dst_drop(skb);
	/* The cache may have let go of the route meanwhile. */
	if (!dst_hold_safe(&rt->dst)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_ROUTE, SKB_DROP_REASON_IP_OUTNOROUTES);
		return -EHOSTUNREACH;
	}
	skb_dst_set(skb, &rt->dst);
	return zqv_tunnel_sent(t, ip_local_out(zqv_net(), NULL, skb));
}

/* Room in front of a segment for the outer headers and the upstream link's. */
#define ZQV_SEG_HEADROOM 128

/* Every segment gets the frame's headroom. A TCP sender's (254 bytes at the
 * MAC header) pushes a full-sized segment past a 2 KiB buffer into one twice
 * its size, which init_on_alloc kernels then zero: a copy of the header with
 * only the room the tunnel needs keeps the segments small.
 */
static struct sk_buff *zqv_gso_trim_headroom(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct sk_buff *c;

	if (skb_headroom(skb) <= ZQV_SEG_HEADROOM)
		return skb;
	c = __pskb_copy(skb, ZQV_SEG_HEADROOM, GFP_ATOMIC);
	if (!c) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return NULL;
	}
	skb_headers_offset_update(c, skb_headroom(c) - skb_headroom(skb));
	consume_skb(skb);
	return c;
}

/* Bytes from a TCP GSO frame's Ethernet header (where its data starts) to
 * its payload, from the offsets the segmentation itself goes by.
 */
static unsigned int zqv_gso_tcp_hlen(const struct sk_buff *skb)
{
	int thoff = skb_transport_offset(skb);

	if (!skb_transport_header_was_set(skb) || thoff < ETH_HLEN ||
	    thoff + sizeof(struct tcphdr) > skb_headlen(skb) || tcp_hdr(skb)->doff < 5)
		return 0;
	return thoff + tcp_hdrlen(skb);
}

/*
 * A TCP stream may be cut anywhere: a TCP GSO frame gets the segment size
 * that makes each segment fit the tunnel with overhead bytes on top. Other
 * frames, and one with room for no payload at all, keep theirs; their
 * segments go the ways of an oversized frame. -ENOMEM when the shared info
 * cannot be made private (the caller frees the frame).
 */
static int zqv_gso_fit_tcp(struct sk_buff *skb, unsigned int mtu, unsigned int overhead)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int hlen, room;

	if (!(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
		return 0;
	hlen = zqv_gso_tcp_hlen(skb);
	if (!hlen || mtu <= overhead + hlen)
		return 0;
	room = mtu - overhead - hlen;
	if (room >= shinfo->gso_size)
		return 0;
	/* A clone's shared info is the sender's too: its copy waits for the ACK. */
	if (skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	shinfo = skb_shinfo(skb);
	shinfo->gso_size = room;
	shinfo->gso_segs = (skb->len - hlen + room - 1) / room;
	return 0;
}

/* The Ethernet header pushed back onto a GSO frame as the hook hands it
 * over, and the route for all it becomes; NULL after freeing the frame.
 */
static struct rtable *zqv_gso_route(struct sk_buff *skb, struct zqv_tunnel *t, struct flowi4 *fl4)
{
	struct rtable *rt;

	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	rt = zqv_tunnel_get_rt(t, fl4);
	if (IS_ERR(rt)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_ROUTE, SKB_DROP_REASON_IP_OUTNOROUTES);
		return NULL;
	}
	return rt;
}

/* Segments a GSO frame, data at its Ethernet header, cut to fit the tunnel
 * with overhead bytes on top; NULL after freeing the frame on failure.
 */
static struct sk_buff *zqv_gso_segment(struct sk_buff *skb, struct zqv_tunnel *t,
				       struct rtable *rt, unsigned int overhead)
{
	struct sk_buff *segs;

	skb = zqv_gso_trim_headroom(skb, t);
	if (!skb)
		return NULL;
	if (zqv_gso_fit_tcp(skb, zqv_tunnel_mtu(rt), overhead))
		goto nomem;
	segs = skb_gso_segment(skb, 0);
	if (IS_ERR(segs)) {
		if (PTR_ERR(segs) == -ENOMEM)
			goto nomem;
		zqv_tunnel_drop(skb, t, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_SKB_GSO_SEG);
		return NULL;
	}
	/* No list: the frame is one segment's worth, and goes as one frame.
	 * A clone's shared info is the sender's too.
	 */
	if (!segs) {
		if (skb_unclone(skb, GFP_ATOMIC))
			goto nomem;
		skb_gso_reset(skb);
		if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
			zqv_tunnel_drop(skb, t, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_SKB_CSUM);
			return NULL;
		}
		return skb;
	}
	consume_skb(skb);
	return segs;

nomem:
	zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
	return NULL;
}

/* What the stack may cut behind a tunnel's headers: TCP, with the flags
 * that only say how the stream is to be cut.
 */
#define ZQV_GSO_WHOLE_TYPES \
	(SKB_GSO_TCPV4 | SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN | SKB_GSO_TCP_FIXEDID | SKB_GSO_DODGY)

/* The length of an IPv4 or IPv6 header at off that carries TCP of the
 * frame's GSO type, 0 when there is none.
 */
static unsigned int zqv_gso_iph_len(struct sk_buff *skb, unsigned int off)
{
	unsigned int type = skb_shinfo(skb)->gso_type;
	__be16 proto = zqv_frame_type(skb, off - 2);

	if (proto == htons(ETH_P_IP) && (type & SKB_GSO_TCPV4)) {
		const struct iphdr *iph;

		if (!pskb_may_pull(skb, off + sizeof(*iph)))
			return 0;
		iph = (const struct iphdr *)(skb->data + off);
		if (iph->version != 4 || iph->ihl < 5 || iph->protocol != IPPROTO_TCP)
			return 0;
		return iph->ihl * 4;
	}
	if (proto == htons(ETH_P_IPV6) && (type & SKB_GSO_TCPV6)) {
		const struct ipv6hdr *ip6h;

		if (!pskb_may_pull(skb, off + sizeof(*ip6h)))
			return 0;
		ip6h = (const struct ipv6hdr *)(skb->data + off);
		if (ip6h->version != 6 || ip6h->nexthdr != IPPROTO_TCP)
			return 0;
		return sizeof(*ip6h);
	}
	return 0;
}

/*
 * True when a GSO frame (data at its untagged Ethernet header) may leave
 * whole for the stack to cut at the upstream device, with overhead bytes
 * of tunnel in front of every segment: TCP, headers where the offsets say,
 * a checksum left to the cut, and a segment size fitted to the tunnel.
 * Anything else is cut here; so is a frame whose shared info could not be
 * made private for the fit, which the software way then drops.
 */
static bool zqv_gso_whole(struct sk_buff *skb, struct rtable *rt, unsigned int overhead)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int mtu = zqv_tunnel_mtu(rt), iph_len, hlen;

	if (READ_ONCE(soft_gso) || skb->encapsulation || skb->ip_summed != CHECKSUM_PARTIAL)
		return false;
	if (shinfo->gso_type & ~ZQV_GSO_WHOLE_TYPES)
		return false;
	if (skb_network_offset(skb) != ETH_HLEN)
		return false;
	iph_len = zqv_gso_iph_len(skb, ETH_HLEN);
	if (!iph_len || skb_transport_offset(skb) != ETH_HLEN + (int)iph_len)
		return false;
	hlen = zqv_gso_tcp_hlen(skb);
	if (!hlen)
		return false;
	/* The outer header's 16-bit length must hold the frame too. */
	if (skb->len + overhead > IP_MAX_MTU)
		return false;
	if (zqv_gso_fit_tcp(skb, mtu, overhead))
		return false;
	/* The stack refuses to cut a frame of one segment. */
	shinfo = skb_shinfo(skb);
	return hlen + shinfo->gso_size + overhead <= mtu && skb->len > hlen + shinfo->gso_size;
}

/*
 * Marks a GSO frame, data and headers at its (tagged) inner Ethernet frame,
 * as one the stack cuts behind the tunnel's headers, as
 * iptunnel_handle_offloads does; its segments keep the inner checksum to
 * complete. -ENOMEM when the header cannot be made private.
 */
static int zqv_gso_offload(struct sk_buff *skb, unsigned int tunnel_type)
{
	struct skb_shared_info *shinfo;

	if (skb_header_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	skb_reset_inner_headers(skb);
	skb->encapsulation = 1;
	skb_set_inner_protocol(skb, htons(ETH_P_TEB));
	shinfo = skb_shinfo(skb);
	shinfo->gso_type |= tunnel_type;
	/* The outer IDs are reserved by the count, which a DODGY sender
	 * may have set to anything.
	 */
	shinfo->gso_segs = DIV_ROUND_UP(skb->len - zqv_gso_tcp_hlen(skb), shinfo->gso_size);
	return 0;
}

static struct sk_buff *zqv_next_segment(struct sk_buff **segs)
{
	struct sk_buff *seg = *segs;

	if (!seg)
		return NULL;
	*segs = seg->next;
	seg->next = NULL;
	skb_reset_mac_header(seg);
	return seg;
}

/* Makes the frame ready for the tunnel: pending checksums completed, the
 * Ethernet header pushed back. False after freeing it.
 */
static bool zqv_encap_prepare(struct sk_buff *skb, struct zqv_tunnel *t)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_SKB_CSUM);
		return false;
	}
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	return true;
}

/* Decapsulation: shared steps */

/* The upstream hook hands packets over with data at the outer IPv4 header. */
static const struct iphdr *zqv_outer_iph(const struct sk_buff *skb)
{
	return (const struct iphdr *)(skb->data);
}

/* Reassembles an outer fragment under user; 0 with the whole datagram,
 * linear, in the frame's place. The datagram keeps an Ethernet header in
 * front of it, so that one handed back to the VLAN path reads as a frame.
 */
static int zqv_decap_defrag(struct sk_buff *skb, u32 user, bool vxlan)
{
	u8 eth[ETH_HLEN];
	bool have_eth;

	/* The receive path leaves the Ethernet header right in front. */
	have_eth = skb_headroom(skb) >= ETH_HLEN;
	if (have_eth)
		memcpy(eth, skb->data - ETH_HLEN, ETH_HLEN);

	skb_reset_network_header(skb);
	if (ip_defrag(dev_net(skb->dev), skb, user))
		return -EINPROGRESS;

	if (skb_linearize(skb)) {
		if (vxlan)
			net_warn_ratelimited("skb_linearize failed after VXLAN defrag\n");
		else
			net_warn_ratelimited("skb_linearize failed after ip_defrag\n");
		zqv_tunnel_drop(skb, NULL, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return -ENOMEM;
	}

	skb_reset_network_header(skb);
	if (have_eth && !skb_cow_head(skb, ETH_HLEN)) {
		memcpy(skb->data - ETH_HLEN, eth, ETH_HLEN);
		skb_set_mac_header(skb, -ETH_HLEN);
	} else {
		skb_reset_mac_header(skb);
	}
	return 0;
}

/* Metadata of the upstream link does not follow the inner frame. */
static void zqv_decap_scrub(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_clear_hash(skb);
	nf_reset_ct(skb);
	skb->pkt_type = PACKET_HOST;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	skb->priority = 0;
	memset(skb->cb, 0, sizeof(skb->cb));
	if (skb_vlan_tag_present(skb))
		__vlan_hwaccel_clear_tag(skb);
}

/* A checksum the sender's stack or NIC left to be, or already, verified. */
static bool zqv_csum_trusted(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL;
}

/* VXLAN encapsulation */

static __be16 zqv_vxlan_src_port(struct sk_buff *skb)
{
	u32 hash;

	/* The addresses are read from linear data only. */
	if (zqv_frame_type(skb, 12) == htons(ETH_P_IP) && skb->len >= ETH_HLEN + sizeof(struct iphdr) &&
	    pskb_may_pull(skb, ETH_HLEN + sizeof(struct iphdr))) {
		const struct iphdr *iph = (const struct iphdr *)(skb->data + ETH_HLEN);

		/* As the big-endian target reads the addresses as words. */
		hash = jhash_3words(ntohl(iph->saddr), ntohl(iph->daddr), iph->protocol, 0);
	} else {
		hash = jhash(skb->data + ETH_ALEN, ETH_ALEN, 0);
	}
	return htons((hash & 0xffff) | 0xc000);
}

static int zqv_vxlan_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			  struct flowi4 *fl4, bool outer_df)
{
	struct net_device *dev = rt->dst.dev;
	struct udphdr *uh;
	__be16 sport;
	u8 *vxh;

	sport = zqv_vxlan_src_port(skb);
	if (skb_cow_head(skb, LL_RESERVED_SPACE(dev) + ZQV_VXLAN_OVERHEAD)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return -ENOMEM;
	}
	zqv_scrub(skb);

	vxh = (u8 *)(skb_push(skb, 8));
	put_unaligned_be32(ZQV_VXLAN_FLAGS, vxh);
	memcpy(vxh + 4, &t->vni_word, 4);

	uh = (struct udphdr *)(skb_push(skb, sizeof(*uh)));
	/* Where the stack's cut of a tunnel GSO frame finds the tunnel. */
	skb_reset_transport_header(skb);
	uh->source = sport;
	uh->dest = t->dst_port;
	uh->len = htons(skb->len);
	uh->check = 0;

	zqv_push_outer_iph(skb, t, fl4, IPPROTO_UDP, outer_df);
	skb->dev = dev;

	if (outer_df)
		return zqv_tunnel_neigh_xmit(skb, t, rt, true);
	return zqv_ip_output(skb, t, rt);
}

/* The frame is too big for the tunnel: which way out, as the inner packet
 * allows. l2_hlen is where its IPv4 header would start.
 */
enum zqv_oversize_way { ZQV_OUTER_FRAG, ZQV_INNER_FRAG };

static enum zqv_oversize_way zqv_oversize_way(struct sk_buff *skb, __be16 inner_type,
					      unsigned int l2_hlen, bool gre)
{
	const struct iphdr *iph;
	bool df;

	if (inner_type != htons(ETH_P_IP))
		return ZQV_OUTER_FRAG;
	if (skb->len < l2_hlen + sizeof(struct iphdr) || !pskb_may_pull(skb, l2_hlen + sizeof(struct iphdr)))
		return ZQV_OUTER_FRAG;

	iph = (const struct iphdr *)(skb->data + l2_hlen);
	df = iph->frag_off & htons(IP_DF);
	if (gre)
		zqv_trace("encap_gre: oversized inner_proto=0x%04x DF=%d -> %s\n", ETH_P_IP,
			  df ? 1 : 0, df ? "outer_frag" : "inner_frag");
	return df ? ZQV_OUTER_FRAG : ZQV_INNER_FRAG;
}

/* A frame or a segment, data at its Ethernet header, out the way its size
 * allows: whole with DF when it fits, else by outer or inner fragments.
 */
static int zqv_vxlan_send(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			  struct flowi4 *fl4)
{
	if (skb->len + ZQV_VXLAN_OVERHEAD <= zqv_tunnel_mtu(rt))
		return zqv_vxlan_xmit(skb, t, rt, fl4, true);
	if (zqv_oversize_way(skb, zqv_frame_type(skb, 12), ETH_HLEN, false) == ZQV_OUTER_FRAG)
		return zqv_vxlan_xmit(skb, t, rt, fl4, false);
	return zqv_inner_frag_xmit_vxlan(skb, t, rt, fl4);
}

static int zqv_encap_vxlan_gso(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct sk_buff *segs, *seg;
	struct flowi4 fl4;
	struct rtable *rt;

	rt = zqv_gso_route(skb, t, &fl4);
	if (!rt)
		return -EIO;
	if (zqv_gso_whole(skb, rt, ZQV_VXLAN_OVERHEAD)) {
		if (zqv_gso_offload(skb, SKB_GSO_UDP_TUNNEL)) {
			zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
			return -EIO;
		}
		return zqv_vxlan_xmit(skb, t, rt, &fl4, true);
	}

	segs = zqv_gso_segment(skb, t, rt, ZQV_VXLAN_OVERHEAD);
	if (!segs)
		return -EIO;
	while ((seg = zqv_next_segment(&segs)))
		zqv_vxlan_send(seg, t, rt, &fl4);
	return 0;
}

static int zqv_encap_vxlan(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct flowi4 fl4;
	struct rtable *rt;

	if (!READ_ONCE(zqv_ctx.eth_dev)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_UPSTREAM, SKB_DROP_REASON_DEV_READY);
		return -EIO;
	}
	if (skb_is_gso(skb))
		return zqv_encap_vxlan_gso(skb, t);
	if (!zqv_encap_prepare(skb, t))
		return -EIO;

	rt = zqv_tunnel_get_rt(t, &fl4);
	if (IS_ERR(rt)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_ROUTE, SKB_DROP_REASON_IP_OUTNOROUTES);
		return -EIO;
	}
	return zqv_vxlan_send(skb, t, rt, &fl4);
}

/* VXLAN decapsulation */

#define ZQV_VXLAN_I_FLAG 0x08
#define ZQV_VXLAN_HLEN 8

static struct zqv_tunnel *zqv_vxlan_find_vlan(u32 vni)
{
	struct zqv_tunnel *t;

	if (vni > 4094)
		return NULL;
	t = zqv_tunnel_find(vni);
	return t && t->encap == ZQV_ENCAP_VXLAN ? t : NULL;
}

/* A VNI that is some tunnel's key belongs to that tunnel (the one of that
 * VLAN first, should several claim it); the VLAN-id rule is for VNIs no
 * key claims. Inside the caller's read-side section.
 */
static struct zqv_tunnel *zqv_vxlan_find_tunnel(u32 vni, __be32 saddr, __be16 dport)
{
	struct zqv_tunnel *t, *by_vlan;

	by_vlan = zqv_vxlan_find_vlan(vni);
	t = by_vlan && by_vlan->key == vni ? by_vlan : zqv_tunnel_find_by_key(vni, ZQV_ENCAP_VXLAN);
	if (!t)
		t = by_vlan;
	/* On the standard port, or the tunnel's own. */
	if (!t || (dport != t->dst_port && dport != htons(ZQV_VXLAN_PORT)))
		return NULL;
	if (t->remote_ip != saddr) {
		/* Left to the host, but counted: the usual sign of a peer
		 * that sends from another address than configured.
		 */
		zqv_count_drop(t, ZQV_DROP_WRONG_REMOTE);
		return NULL;
	}
	return t;
}

/* An inner frame out of t's tunnel, data at its Ethernet header. */
static void zqv_count_decap(struct zqv_tunnel *t, unsigned int len)
{
	struct zqv_pcpu_stats *s = this_cpu_ptr(zqv_ctx.stats);

	u64_stats_update_begin(&s->syncp);
	s->decap_pkts++;
	s->decap_bytes += len;
	u64_stats_update_end(&s->syncp);
	zqv_tunnel_count(t, true, len);
}

static enum zqv_decap zqv_decap_vxlan(struct sk_buff *skb, struct zqv_tunnel **tp)
{
	const struct iphdr *iph = zqv_outer_iph(skb);
	unsigned int iph_len = iph->ihl * 4, ulen;
	const struct udphdr *uh;
	struct zqv_tunnel *t;
	const u8 *vxh;
	u32 vni;

	if (ip_is_fragment(iph)) {
		/* Every fragment is reassembled, so that a datagram that is not
		 * VXLAN reaches the host whole instead of being lost in the queue.
		 */
		if (zqv_decap_defrag(skb, ZQV_DEFRAG_VXLAN, true))
			return ZQV_DECAP_CONSUMED;
		iph = zqv_outer_iph(skb);
		iph_len = iph->ihl * 4;
	}

	if (!pskb_may_pull(skb, iph_len + 30))
		return ZQV_DECAP_PASS;
	iph = zqv_outer_iph(skb);
	uh = (const struct udphdr *)(skb->data + iph_len);
	/* A length the UDP layer would refuse is no datagram of ours. */
	ulen = ntohs(uh->len);
	if (ulen < sizeof(struct udphdr) + ZQV_VXLAN_HLEN + ETH_HLEN || ulen > skb->len - iph_len)
		return ZQV_DECAP_PASS;
	vxh = skb->data + iph_len + sizeof(struct udphdr);
	if (!(vxh[0] & ZQV_VXLAN_I_FLAG))
		return ZQV_DECAP_PASS;
	vni = (u32)vxh[4] << 16 | (u32)vxh[5] << 8 | vxh[6];

	t = zqv_vxlan_find_tunnel(vni, iph->saddr, uh->dest);
	if (!t)
		return ZQV_DECAP_PASS;

	if (pskb_trim_rcsum(skb, iph_len + ulen)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return ZQV_DECAP_CONSUMED;
	}
	iph = zqv_outer_iph(skb);
	uh = (const struct udphdr *)(skb->data + iph_len);
	if (uh->check && !zqv_csum_trusted(skb) &&
	    csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP,
			      skb_checksum(skb, iph_len, ulen, 0))) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_UDP_CSUM);
		return ZQV_DECAP_CONSUMED;
	}

	skb_pull(skb, iph_len + sizeof(struct udphdr) + ZQV_VXLAN_HLEN);
	zqv_decap_scrub(skb);
	zqv_count_decap(t, skb->len);
	*tp = t;
	return ZQV_DECAP_VXLAN;
}

/* SoftGRE encapsulation */

static int zqv_gre_hlen(const struct zqv_tunnel *t)
{
	return t->key ? 8 : 4;
}

static struct iphdr *zqv_gre_build_headers(struct sk_buff *skb, struct zqv_tunnel *t,
					   struct rtable *rt, struct flowi4 *fl4, int gre_hlen,
					   bool outer_df)
{
	u8 *greh;

	greh = (u8 *)(skb_push(skb, gre_hlen));
	skb_reset_transport_header(skb);
	put_unaligned_be16(t->key ? ZQV_GRE_KEY_FLAG : 0, greh);
	put_unaligned_be16(ZQV_GRE_PROTO_TEB, greh + 2);
	if (t->key)
		put_unaligned_be32(t->key, greh + 4);

	skb->dev = rt->dst.dev;
	return zqv_push_outer_iph(skb, t, fl4, IPPROTO_GRE, outer_df);
}

static int zqv_gre_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			struct flowi4 *fl4, int gre_hlen, bool outer_df)
{
	if (skb_cow_head(skb, LL_RESERVED_SPACE(rt->dst.dev) + sizeof(struct iphdr) + gre_hlen)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return -ENOMEM;
	}
	zqv_scrub(skb);
	zqv_gre_build_headers(skb, t, rt, fl4, gre_hlen, outer_df);

	if (outer_df)
		return zqv_tunnel_neigh_xmit(skb, t, rt, false);

	zqv_trace("gre_xmit: outer_frag len=%u dst_mtu=%u\n", skb->len, dst_mtu(&rt->dst));
	return zqv_ip_output(skb, t, rt);
}

/* Inserts the tunnel's inner tag; false after the frame was freed. */
static bool zqv_gre_tag(struct sk_buff **skbp, struct zqv_tunnel *t)
{
	if (!t->vlan_id)
		return true;
	*skbp = vlan_insert_tag_set_proto(*skbp, htons(ETH_P_8021Q), t->vlan_id);
	if (!*skbp) {
		zqv_count_drop(t, ZQV_DROP_NO_MEMORY);
		return false;
	}
	skb_reset_mac_header(*skbp);
	return true;
}

/* A frame or a segment, data at its (tagged) Ethernet header, out the way
 * its size allows, as zqv_vxlan_send.
 */
static int zqv_gre_send(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			struct flowi4 *fl4, int gre_hlen)
{
	unsigned int mtu = zqv_tunnel_mtu(rt), overhead = sizeof(struct iphdr) + gre_hlen;
	unsigned int l2_hlen;
	__be16 inner_type;

	zqv_trace("encap_gre: len=%u encap_oh=%u mtu=%u %s\n", skb->len, overhead, mtu,
		  mtu < overhead + skb->len ? "oversized" : "fits");

	if (skb->len + overhead <= mtu)
		return zqv_gre_xmit(skb, t, rt, fl4, gre_hlen, true);

	if (zqv_frame_type(skb, 12) == htons(ETH_P_8021Q)) {
		l2_hlen = VLAN_ETH_HLEN;
		inner_type = zqv_frame_type(skb, 16);
	} else {
		l2_hlen = ETH_HLEN;
		inner_type = zqv_frame_type(skb, 12);
	}
	if (zqv_oversize_way(skb, inner_type, l2_hlen, true) == ZQV_OUTER_FRAG)
		return zqv_gre_xmit(skb, t, rt, fl4, gre_hlen, false);
	return zqv_inner_frag_xmit(skb, t, rt, fl4, gre_hlen);
}

/* The frame leaves whole, its tag inserted once for all its segments. */
static int zqv_softgre_gso_whole(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
				 struct flowi4 *fl4, int gre_hlen)
{
	if (!zqv_gre_tag(&skb, t))
		return -EIO;
	if (zqv_gso_offload(skb, SKB_GSO_GRE)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return -EIO;
	}
	return zqv_gre_xmit(skb, t, rt, fl4, gre_hlen, true);
}

static int zqv_encap_softgre_gso(struct sk_buff *skb, struct zqv_tunnel *t)
{
	int gre_hlen = zqv_gre_hlen(t);
	struct sk_buff *segs, *seg;
	unsigned int overhead;
	struct flowi4 fl4;
	struct rtable *rt;

	rt = zqv_gso_route(skb, t, &fl4);
	if (!rt)
		return -EIO;
	/* The tag goes in after the fit. */
	overhead = sizeof(struct iphdr) + gre_hlen + (t->vlan_id ? VLAN_HLEN : 0);
	if (zqv_gso_whole(skb, rt, overhead))
		return zqv_softgre_gso_whole(skb, t, rt, &fl4, gre_hlen);

	segs = zqv_gso_segment(skb, t, rt, overhead);
	if (!segs)
		return -EIO;
	while ((seg = zqv_next_segment(&segs))) {
		if (!zqv_gre_tag(&seg, t))
			continue;
		zqv_gre_send(seg, t, rt, &fl4, gre_hlen);
	}
	return 0;
}

static int zqv_encap_softgre(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct flowi4 fl4;
	struct rtable *rt;

	if (!READ_ONCE(zqv_ctx.eth_dev)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_UPSTREAM, SKB_DROP_REASON_DEV_READY);
		return -EIO;
	}
	if (skb_is_gso(skb))
		return zqv_encap_softgre_gso(skb, t);
	if (!zqv_encap_prepare(skb, t))
		return -EIO;
	if (!zqv_gre_tag(&skb, t))
		return -EIO;

	rt = zqv_tunnel_get_rt(t, &fl4);
	if (IS_ERR(rt)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_ROUTE, SKB_DROP_REASON_IP_OUTNOROUTES);
		return -EIO;
	}
	return zqv_gre_send(skb, t, rt, &fl4, zqv_gre_hlen(t));
}

/* SoftGRE decapsulation */

#define ZQV_GRE_CSUM 0x8000
#define ZQV_GRE_ROUTING 0x4000
#define ZQV_GRE_SEQ 0x1000
#define ZQV_GRE_VERSION 0x0007

/* The lookup by inner tag, by VLAN 0, then by key; vlan_id as it stands at
 * the end. The SoftGRE tunnel of the sender whose key, if it has one, the
 * packet carries; inside the caller's read-side section.
 */
static struct zqv_tunnel *zqv_gre_find_tunnel(__be32 saddr, bool tagged, u16 tag_vid, bool has_key,
					      u32 gre_key, u16 *vlan_id)
{
	struct zqv_tunnel *t = NULL;
	bool by_key = false;

	if (tagged) {
		*vlan_id = tag_vid;
		t = zqv_tunnel_find(tag_vid);
		by_key = !t && !tag_vid;
	} else {
		t = zqv_tunnel_find(0);
		*vlan_id = 0;
		by_key = !t;
	}
	if (by_key) {
		if (gre_key >= 1 && gre_key <= 4094) {
			*vlan_id = gre_key;
			t = zqv_tunnel_find(gre_key);
		} else {
			*vlan_id = 0;
		}
	}
	if (!t || t->encap != ZQV_ENCAP_SOFTGRE || (t->key && (!has_key || gre_key != t->key)))
		return NULL;
	if (t->remote_ip != saddr) {
		zqv_count_drop(t, ZQV_DROP_WRONG_REMOTE);
		return NULL;
	}
	return t;
}

static enum zqv_decap zqv_decap_softgre(struct sk_buff *skb, struct zqv_tunnel **tp)
{
	unsigned int iph_len, need, gre_hlen, total_pull, key_offset;
	bool tagged = false;
	const struct iphdr *iph = zqv_outer_iph(skb);
	u16 flags, vlan_id = 0, tag_vid = 0;
	const u8 *greh, *inner;
	struct zqv_tunnel *t;
	__be32 saddr;
	u32 gre_key = 0;

	saddr = iph->saddr;
	zqv_trace("decap_gre: len=%u headlen=%u frag_off=0x%04x src=%pI4\n", skb->len,
		  skb_headlen(skb), ntohs(iph->frag_off), &saddr);

	if (ip_is_fragment(iph)) {
		if (zqv_decap_defrag(skb, ZQV_DEFRAG_GRE, false))
			return ZQV_DECAP_CONSUMED;
		zqv_trace("decap_gre: post-defrag len=%u headlen=%u\n", skb->len, skb_headlen(skb));
		iph = zqv_outer_iph(skb);
	}

	iph_len = iph->ihl * 4;
	need = iph_len + 30;
	if (!pskb_may_pull(skb, need)) {
		net_warn_ratelimited("GRE pskb_may_pull failed (skb_len=%u headlen=%u need=%u frag=%d)\n",
				     skb->len, skb_headlen(skb), need, ip_is_fragment(zqv_outer_iph(skb)) ? 1 : 0);
		return ZQV_DECAP_PASS;
	}
	iph = zqv_outer_iph(skb);
	greh = skb->data + iph_len;
	if (get_unaligned_be16(greh + 2) != ZQV_GRE_PROTO_TEB)
		return ZQV_DECAP_PASS;

	/* Version 0 without source routing is all a SoftGRE peer sends. */
	flags = get_unaligned_be16(greh);
	if (flags & (ZQV_GRE_ROUTING | ZQV_GRE_VERSION))
		return ZQV_DECAP_PASS;
	gre_hlen = 4;
	key_offset = 4;
	if (flags & ZQV_GRE_CSUM) {
		gre_hlen += 4;
		key_offset += 4;
	}
	if (flags & ZQV_GRE_KEY_FLAG) {
		gre_key = get_unaligned_be32(greh + key_offset);
		gre_hlen += 4;
	}
	if (flags & ZQV_GRE_SEQ)
		gre_hlen += 4;
	total_pull = iph_len + gre_hlen;

	inner = skb->data + total_pull;
	if (get_unaligned_be16(inner + 12) == ETH_P_8021Q) {
		/* The tag may lie beyond the header pull. */
		if (!pskb_may_pull(skb, total_pull + VLAN_ETH_HLEN)) {
			net_warn_ratelimited("GRE pskb_may_pull failed (skb_len=%u headlen=%u need=%u frag=%d)\n",
					     skb->len, skb_headlen(skb), total_pull + VLAN_ETH_HLEN, 0);
			return ZQV_DECAP_PASS;
		}
		inner = skb->data + total_pull;
		tagged = true;
		tag_vid = get_unaligned_be16(inner + 14) & VLAN_VID_MASK;
	}

	saddr = zqv_outer_iph(skb)->saddr;
	t = zqv_gre_find_tunnel(saddr, tagged, tag_vid, flags & ZQV_GRE_KEY_FLAG, gre_key, &vlan_id);
	if (!t) {
		zqv_trace("decap_gre: tunnel lookup failed vlan=%u key=%u src=%pI4\n", vlan_id,
			  gre_key, &saddr);
		return ZQV_DECAP_PASS;
	}

	/* A corrupted packet of ours goes no further, as ip_gre would have it. */
	if ((flags & ZQV_GRE_CSUM) && !zqv_csum_trusted(skb) &&
	    csum_fold(skb_checksum(skb, iph_len, skb->len - iph_len, 0))) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_SKB_CSUM);
		return ZQV_DECAP_CONSUMED;
	}

	if (tagged) {
		/* The frame's data may be a packet socket's too. */
		if (skb_ensure_writable(skb, total_pull + VLAN_ETH_HLEN)) {
			zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
			return ZQV_DECAP_CONSUMED;
		}
		skb_pull(skb, total_pull);
		memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
		skb_pull(skb, VLAN_HLEN);
	} else {
		skb_pull(skb, total_pull);
	}
	zqv_decap_scrub(skb);

	zqv_trace("decap_gre: inner dst=%pM src=%pM proto=0x%04x len=%u vlan=%u\n",
		  eth_hdr(skb)->h_dest, eth_hdr(skb)->h_source, ntohs(eth_hdr(skb)->h_proto),
		  skb->len, vlan_id);
	zqv_count_decap(t, skb->len);
	*tp = t;
	return ZQV_DECAP_SOFTGRE;
}

/* Upstream entry */

/* What ip_rcv checks before it trusts a header, and that the packet is this
 * host's: the hook sees it first.
 */
static bool zqv_outer_ok(struct sk_buff *skb)
{
	const struct iphdr *iph;
	unsigned int iph_len, len;

	if (skb->pkt_type != PACKET_HOST)
		return false;
	iph = zqv_outer_iph(skb);
	iph_len = iph->ihl * 4;
	if (iph->version != 4 || iph_len < sizeof(struct iphdr) || !pskb_may_pull(skb, iph_len))
		return false;
	iph = zqv_outer_iph(skb);
	if (ip_fast_csum(iph, iph->ihl))
		return false;
	len = ntohs(iph->tot_len);
	if (len < iph_len || skb->len < len || pskb_trim_rcsum(skb, len))
		return false;
	return __ip_dev_find(zqv_net(), zqv_outer_iph(skb)->daddr, false) != NULL;
}

/* An IPv4 packet of the upstream to either decapsulation, once it passed
 * the checks; the host's other traffic is left to ip_rcv alone. A frame
 * that comes out is its tunnel's, *tp, data at its Ethernet header; the
 * tunnel stays while the caller's read-side section lasts.
 */
enum zqv_decap zqv_tunnel_decap(struct sk_buff *skb, struct zqv_tunnel **tp)
{
	u8 proto;

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return ZQV_DECAP_PASS;
	proto = zqv_outer_iph(skb)->protocol;
	if (proto != IPPROTO_GRE && proto != IPPROTO_UDP)
		return ZQV_DECAP_PASS;
	if (!zqv_outer_ok(skb))
		return ZQV_DECAP_PASS;
	if (proto == IPPROTO_GRE)
		return zqv_decap_softgre(skb, tp);
	return zqv_decap_vxlan(skb, tp);
}

/* Inner-packet fragmentation */

typedef int (*zqv_frag_xmit_t)(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			       struct flowi4 *fl4, int gre_hlen, bool outer_df);

static int zqv_frag_vxlan(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			  struct flowi4 *fl4, int gre_hlen, bool outer_df)
{
	return zqv_vxlan_xmit(skb, t, rt, fl4, outer_df);
}

int zqv_frag_init(struct zqv_frag *f, const struct sk_buff *skb)
{
	const struct iphdr *iph;
	unsigned int tot_len;

	f->l2_hlen = zqv_frame_type(skb, 12) == htons(ETH_P_8021Q) ? VLAN_ETH_HLEN : ETH_HLEN;
	iph = (const struct iphdr *)(skb->data + f->l2_hlen);
	f->iph_len = iph->ihl * 4;
	tot_len = ntohs(iph->tot_len);
	if (f->iph_len < sizeof(struct iphdr) || tot_len < f->iph_len || skb->len - f->l2_hlen < tot_len)
		return -EINVAL;

	memcpy(f->l2_hdr, skb->data, f->l2_hlen);
	memcpy(f->iph_buf, iph, f->iph_len);
	iph = (const struct iphdr *)(f->iph_buf);
	if (!iph->id)
		__ip_select_ident(zqv_net(), (struct iphdr *)(f->iph_buf), 1);

	f->orig_off_8 = ntohs(iph->frag_off) & IP_OFFSET;
	f->orig_mf = ntohs(iph->frag_off) & IP_MF;
	f->payload = skb->data + f->l2_hlen + f->iph_len;
	f->payload_len = (int)tot_len - (int)f->iph_len;
	f->off = 0;
	return 0;
}

static struct sk_buff *zqv_frag_build(const struct zqv_frag *f, unsigned int headroom,
				      unsigned int off, unsigned int len, bool more)
{
	struct sk_buff *frag;
	struct iphdr *iph;

	frag = alloc_skb(headroom + f->l2_hlen + f->iph_len + len, GFP_ATOMIC);
	if (!frag)
		return NULL;
	skb_reserve(frag, headroom);
	skb_put_data(frag, f->l2_hdr, f->l2_hlen);
	skb_reset_mac_header(frag);
	skb_set_network_header(frag, f->l2_hlen);
	iph = (struct iphdr *)(skb_put_data(frag, f->iph_buf, f->iph_len));
	iph->tot_len = htons(f->iph_len + len);
	iph->frag_off = htons((f->orig_off_8 + off / 8) | ((more || f->orig_mf) ? IP_MF : 0));
	ip_send_check(iph);
	skb_put_data(frag, f->payload + off, len);
	return frag;
}

/* The next fragment of at most f->max_payload bytes, headroom in front of
 * it; NULL once every fragment is built, or when one cannot be (then
 * zqv_frag_done is false).
 */
struct sk_buff *zqv_frag_next(struct zqv_frag *f, unsigned int headroom)
{
	unsigned int left = f->payload_len - f->off, len;
	bool more = left > (unsigned int)f->max_payload;
	struct sk_buff *frag;

	if (zqv_frag_done(f))
		return NULL;
	len = more ? f->max_payload : left;
	frag = zqv_frag_build(f, headroom, f->off, len, more);
	if (frag)
		f->off += len;
	return frag;
}

static int zqv_inner_frag(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			  struct flowi4 *fl4, int gre_hlen, unsigned int encap_overhead,
			  zqv_frag_xmit_t xmit)
{
	unsigned int mtu, headroom;
	struct sk_buff *frag;
	struct zqv_frag f;
	int ret = 0;

	mtu = zqv_tunnel_mtu(rt);
	if (skb_linearize(skb)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return -ENOMEM;
	}
	if (zqv_frag_init(&f, skb)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_IP_INHDR);
		return -EINVAL;
	}

	f.max_payload = ((int)mtu - (int)encap_overhead - (int)f.l2_hlen - (int)f.iph_len) & ~7;
	if (f.max_payload <= 0)
		return xmit(skb, t, rt, fl4, gre_hlen, false);

	headroom = LL_RESERVED_SPACE(rt->dst.dev) + encap_overhead;
	while ((frag = zqv_frag_next(&f, headroom))) {
		ret = xmit(frag, t, rt, fl4, gre_hlen, true);
		if (ret)
			break;
	}
	/* A fragment that failed on the way counted the frame already. */
	if (!ret && !zqv_frag_done(&f)) {
		zqv_tunnel_drop(skb, t, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		return -ENOMEM;
	}
	consume_skb(skb);
	return ret;
}

static int zqv_inner_frag_xmit_vxlan(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
				     struct flowi4 *fl4)
{
	return zqv_inner_frag(skb, t, rt, fl4, 0, ZQV_VXLAN_OVERHEAD, zqv_frag_vxlan);
}

static int zqv_inner_frag_xmit(struct sk_buff *skb, struct zqv_tunnel *t, struct rtable *rt,
			       struct flowi4 *fl4, int gre_hlen)
{
	return zqv_inner_frag(skb, t, rt, fl4, gre_hlen, sizeof(struct iphdr) + gre_hlen, zqv_gre_xmit);
}
