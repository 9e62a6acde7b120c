/* zqv_brel: tunnel table and dispatch to the encapsulations. */
#include "module/zqv_brel.h"

#include "kernel/errno.h"
#include "kernel/in.h"
#include "kernel/route.h"
#include "kernel/rculist.h"
#include "kernel/slab.h"

// Keeps a list of tunnel records looked up by VLAN id or by key, with a route and neighbour cache
// inside each record. Lookups walk the list under RCU, while adding and deleting hold tunnel_lock,
// move the hooks off a record that leaves the list and free it after a grace period. A cached
// route is resolved again on use once its stamp is older than ZQV_RT_LIFETIME. This function must
// run first, since the others need the list head and the mutex.
int zqv_tunnel_init(void)
{
	INIT_LIST_HEAD(&zqv_ctx.tunnels);
	mutex_init(&zqv_ctx.tunnel_lock);
	return 0;
}

// Drops the references of both cached pairs, the current and the previous one. A null slot owns
// none.
static void zqv_tunnel_release(struct zqv_tunnel *t)
{
	if (t->neigh)
		neigh_release(t->neigh);
	if (t->rt)
		ip_rt_put(t->rt);
	if (t->old_neigh)
		neigh_release(t->old_neigh);
	if (t->old_rt)
		ip_rt_put(t->old_rt);
	kfree(t);
}

void zqv_tunnel_rcu_free(struct rcu_head *head)
{
	zqv_tunnel_release(container_of(head, struct zqv_tunnel, rcu));
}

void zqv_tunnel_exit(void)
{
	struct zqv_tunnel *t, *tmp;
	LIST_HEAD(dead);

	mutex_lock(&zqv_ctx.tunnel_lock);
	list_splice_init(&zqv_ctx.tunnels, &dead);
	mutex_unlock(&zqv_ctx.tunnel_lock);

	synchronize_rcu();

	list_for_each_entry_safe(t, tmp, &dead, list)
		zqv_tunnel_release(t);
}

// Takes no reference: call it inside an RCU read section and use the result only there.
struct zqv_tunnel *zqv_tunnel_find(u16 vlan_id)
{
	struct zqv_tunnel *t;

	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list) {
		if (t->vlan_id == vlan_id)
			return t;
	}
	return NULL;
}

struct zqv_tunnel *zqv_tunnel_find_by_key(u32 key, u8 encap)
{
	struct zqv_tunnel *t;

	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list) {
		if (t->key == key && t->encap == encap)
			return t;
	}
	return NULL;
}

/* Writers only: the caller holds tunnel_lock. */
static struct zqv_tunnel *zqv_tunnel_find_locked(u16 vlan_id)
{
	struct zqv_tunnel *t;

	list_for_each_entry(t, &zqv_ctx.tunnels, list) {
		if (t->vlan_id == vlan_id)
			return t;
	}
	return NULL;
}

int zqv_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key,
		   __be16 dst_port)
{
	struct zqv_tunnel *t, *old;

	t = static_cast<struct zqv_tunnel *>(kzalloc(sizeof(*t), GFP_KERNEL));
	if (!t)
		return -ENOMEM;

	// Filled in before the record is linked, because readers can see it from then on without a
	// lock.
	t->remote_ip = remote_ip;
	t->local_ip = local_ip;
	t->key = key;
	t->dst_port = dst_port;
	t->vlan_id = vlan_id;
	t->encap = encap;
	spin_lock_init(&t->cache_lock);
	// The VNI sits in the upper 24 bits of the word: key 100 gives 0x6400, on the wire 00 00 64
	// 00.
	if (encap == ZQV_ENCAP_VXLAN)
		t->vni_word = cpu_to_be32(key << 8);

	mutex_lock(&zqv_ctx.tunnel_lock);
	old = zqv_tunnel_find_locked(vlan_id);
	if (old) {
		// Swaps the records in one step, so a reader finds the old or the new one and no gap
		// between them.
		list_replace_rcu(&old->list, &t->list);
		mutex_unlock(&zqv_ctx.tunnel_lock);
		/* No hook may keep the old record once it is released. */
		zqv_hook_replace_tunnel(old, t);
		call_rcu(&old->rcu, zqv_tunnel_rcu_free);
		pr_info("tunnel updated vlan=%u encap=%d remote=%pI4\n", t->vlan_id, t->encap,
			&t->remote_ip);
		return 0;
	}

	list_add_tail_rcu(&t->list, &zqv_ctx.tunnels);
	mutex_unlock(&zqv_ctx.tunnel_lock);
	pr_info("tunnel added vlan=%u encap=%d remote=%pI4\n", t->vlan_id, t->encap, &t->remote_ip);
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
	list_del_rcu(&t->list);
	mutex_unlock(&zqv_ctx.tunnel_lock);

	// Comes before call_rcu, so the grace period also covers readers that reached the record
	// through a hook.
	zqv_hook_replace_tunnel(t, NULL);
	call_rcu(&t->rcu, zqv_tunnel_rcu_free);
	pr_info("tunnel deleted vlan=%u\n", vlan_id);
	return 0;
}

int zqv_tunnel_encap(struct sk_buff *skb, struct zqv_tunnel *t)
{
	switch (t->encap) {
	default:
		kfree_skb(skb);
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

	// Looked up before the lock is taken; a failure leaves the cache as it was.
	rt = ip_route_output_key(&init_net, fl4);
	if (IS_ERR(rt))
		return rt;

	spin_lock(&t->cache_lock);
	old_neigh = t->old_neigh;
	old_rt = t->old_rt;
	// The replaced pair keeps its references in the old slots until the next resolve pushes it
	// out.
	t->old_neigh = t->neigh;
	t->old_rt = t->rt;
	// Its reference now belongs to old_neigh; a pointer left here would be released twice.
	t->neigh = NULL;
	WRITE_ONCE(t->rt, rt);
	// With no local_ip configured, the lookup has written the source address it chose into fl4.
	t->rt_saddr = fl4->saddr;
	WRITE_ONCE(t->rt_stamp, jiffies);
	spin_unlock(&t->cache_lock);

	if (old_neigh)
		neigh_release(old_neigh);
	if (old_rt)
		ip_rt_put(old_rt);
	return rt;
}

// Returns the cache's own pointer without an extra reference, so the caller must not put it.
struct rtable *zqv_tunnel_get_rt(struct zqv_tunnel *t, struct flowi4 *fl4)
{
	struct rtable *rt = READ_ONCE(t->rt);

	if (rt && time_before(jiffies, READ_ONCE(t->rt_stamp) + ZQV_RT_LIFETIME)) {
		fl4->daddr = t->remote_ip;
		fl4->saddr = t->rt_saddr;
		fl4->flowi4_proto = zqv_tunnel_proto(t);
		return rt;
	}
	return zqv_tunnel_resolve_cache(t, fl4);
}

// Backdates the stamp: at jiffies 1000 the lifetime ends at 999, so the next zqv_tunnel_get_rt
// resolves again.
static void zqv_tunnel_expire(struct zqv_tunnel *t)
{
	WRITE_ONCE(t->rt_stamp, jiffies - (ZQV_RT_LIFETIME + 1));
}

// Only ages the routes; their references stay in the cache until later resolves replace them.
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

void zqv_rt_drop_rcu(struct rcu_head *head)
{
	struct zqv_rt_drop *d = container_of(head, struct zqv_rt_drop, rcu);

	if (d->rt)
		ip_rt_put(d->rt);
	if (d->neigh)
		neigh_release(d->neigh);
	kfree(d);
}

// May sleep, in the allocation or in synchronize_rcu, so no spinlock may be held. It takes over
// both references, either of which may be null.
void zqv_defer_drop(struct rtable *rt, struct neighbour *n)
{
	struct zqv_rt_drop *d;

	if (!rt && !n)
		return;

	d = static_cast<struct zqv_rt_drop *>(kzalloc(sizeof(*d), GFP_KERNEL));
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

// Moves the reference out of the slot to the caller, but only if the route leaves through dev.
static struct rtable *zqv_detach_rt(struct rtable **rtp, const struct net_device *dev)
{
	struct rtable *rt = *rtp;

	if (!rt || rt->dst.dev != dev)
		return NULL;
	*rtp = NULL;
	return rt;
}

static struct neighbour *zqv_detach_neigh(struct neighbour **np, const struct net_device *dev)
{
	struct neighbour *n = *np;

	if (!n || n->dev != dev)
		return NULL;
	*np = NULL;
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
		rt = zqv_detach_rt(&t->rt, dev);
		old_rt = zqv_detach_rt(&t->old_rt, dev);
		n = zqv_detach_neigh(&t->neigh, dev);
		old_n = zqv_detach_neigh(&t->old_neigh, dev);
		zqv_tunnel_expire(t);
		spin_unlock_bh(&t->cache_lock);

		// Done after the spinlock is released, because zqv_defer_drop may sleep; the mutex still
		// keeps the list stable.
		zqv_defer_drop(rt, n);
		zqv_defer_drop(old_rt, old_n);
	}
	mutex_unlock(&zqv_ctx.tunnel_lock);
}
