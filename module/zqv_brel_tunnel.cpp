/* zqv_brel: tunnel table and dispatch to the encapsulations. */
#include "module/zqv_brel.h"

#include "kernel/errno.h"
#include "kernel/rculist.h"
#include "kernel/slab.h"

int zqv_tunnel_init(void)
{
	INIT_LIST_HEAD(&zqv_ctx.tunnels);
	mutex_init(&zqv_ctx.tunnel_lock);
	return 0;
}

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

	t->remote_ip = remote_ip;
	t->local_ip = local_ip;
	t->key = key;
	t->dst_port = dst_port;
	t->vlan_id = vlan_id;
	t->encap = encap;
	spin_lock_init(&t->cache_lock);
	if (encap == ZQV_ENCAP_VXLAN)
		t->vni_word = cpu_to_be32(key << 8);

	mutex_lock(&zqv_ctx.tunnel_lock);
	old = zqv_tunnel_find_locked(vlan_id);
	if (old) {
		list_replace_rcu(&old->list, &t->list);
		mutex_unlock(&zqv_ctx.tunnel_lock);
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
