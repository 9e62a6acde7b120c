// SPDX-License-Identifier: GPL-2.0-or-later
/* zqv_brel: MAC learning table with ageing. */
#include "zqv_brel.h"

#include <linux/err.h>
#include <net/genetlink.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/slab.h>

static void zqv_mac_free_entry(void *ptr, void *arg);

static DEFINE_SPINLOCK(zqv_mac_slock);
static DEFINE_MUTEX(zqv_mac_wlock);

/* Clients are untrusted and may forge source MACs by the thousand: the cap
 * bounds what one of them can make the table hold (about 5 MB at the
 * default), far above the clients a gateway serves.
 */
unsigned int max_learned = 65536;
module_param(max_learned, uint, 0644);
MODULE_PARM_DESC(max_learned,
		 "Most MAC addresses learned at once; new ones beyond are refused (0: no limit, default 65536)");

/* The table shrinks again when entries age out or are removed. */
static const struct rhashtable_params zqv_mac_params = {
	.key_len = ETH_ALEN,
	.key_offset = offsetof(struct zqv_mac_entry, mac),
	.head_offset = offsetof(struct zqv_mac_entry, node),
	.automatic_shrinking = true,
};

int zqv_mac_init(void)
{
	return rhashtable_init(&zqv_ctx.mac_table, &zqv_mac_params);
}

static void zqv_mac_free_entry(void *ptr, void *arg)
{
	kfree(ptr);
}

void zqv_mac_exit(void)
{
	rhashtable_free_and_destroy(&zqv_ctx.mac_table, zqv_mac_free_entry, NULL);
}

struct net_device *zqv_mac_lookup(const u8 *mac, u16 *out_vlan)
{
	struct zqv_mac_entry *e;
	struct net_device *dev = NULL;

	rcu_read_lock();
	e = (struct zqv_mac_entry *)(rhashtable_lookup(&zqv_ctx.mac_table, mac, zqv_mac_params));
	if (e) {
		if (out_vlan)
			*out_vlan = e->vlan_id;
		dev = e->dev;
	}
	rcu_read_unlock();
	return dev;
}

static bool zqv_mac_full(void)
{
	unsigned int cap = READ_ONCE(max_learned);

	return cap && (unsigned int)atomic_read(&zqv_ctx.mac_table.nelems) >= cap;
}

static bool zqv_mac_present(const u8 *mac)
{
	bool present;

	rcu_read_lock();
	present = !!rhashtable_lookup(&zqv_ctx.mac_table, mac, zqv_mac_params);
	rcu_read_unlock();
	return present;
}

/* Learning runs in the access hook, which alone writes this CPU's counters. */
static void zqv_mac_refuse(const u8 *mac, const struct net_device *dev)
{
	struct zqv_pcpu_stats *s = this_cpu_ptr(zqv_ctx.stats);

	u64_stats_update_begin(&s->syncp);
	s->mac_refused++;
	u64_stats_update_end(&s->syncp);
	net_warn_ratelimited("MAC table full (%u entries), not learning %pM on %s\n",
			     (unsigned int)atomic_read(&zqv_ctx.mac_table.nelems), mac, dev->name);
}

/* The event the insertion was: NEW, CHANGE for a client that moved, or 0
 * when it changed nothing a listener sees.
 */
static u8 zqv_mac_insert(struct zqv_mac_entry *e)
{
	struct zqv_mac_entry *old;
	u8 event = 0;

	spin_lock_bh(&zqv_mac_slock);
	/* Every insertion holds the lock, so the count cannot pass the cap
	 * meanwhile; a client already in the table moves whatever the count.
	 */
	if (zqv_mac_full() && !zqv_mac_present(e->mac)) {
		spin_unlock_bh(&zqv_mac_slock);
		zqv_mac_refuse(e->mac, e->dev);
		kfree(e);
		return 0;
	}
	old = (struct zqv_mac_entry *)(
		rhashtable_lookup_get_insert_fast(&zqv_ctx.mac_table, &e->node, zqv_mac_params));
	if (!old) {
		event = ZQV_EVENT_NEW;
		goto out;
	}
	if (IS_ERR(old)) {
		kfree(e);
		goto out;
	}

	/* Moved client, or another CPU learned it first: replace it. */
	if (old->dev != e->dev || old->vlan_id != e->vlan_id)
		event = ZQV_EVENT_CHANGE;
	if (!rhashtable_remove_fast(&zqv_ctx.mac_table, &old->node, zqv_mac_params))
		kfree_rcu(old, rcu);
	old = (struct zqv_mac_entry *)(
		rhashtable_lookup_get_insert_fast(&zqv_ctx.mac_table, &e->node, zqv_mac_params));
	/* Not in the table (an error, or a present entry): it is ours to free. */
	if (old) {
		kfree(e);
		event = 0;
	}
out:
	spin_unlock_bh(&zqv_mac_slock);
	return event;
}

void zqv_mac_learn(const u8 *mac, struct net_device *wlan_dev, u16 vlan_id)
{
	struct zqv_mac_entry *e;
	u8 event;

	rcu_read_lock();
	e = (struct zqv_mac_entry *)(rhashtable_lookup(&zqv_ctx.mac_table, mac, zqv_mac_params));
	if (e && e->dev == wlan_dev) {
		unsigned long now = jiffies;

		if (time_after(now, READ_ONCE(e->last_seen) + HZ))
			WRITE_ONCE(e->last_seen, now);
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();

	/* A new client of a full table costs no allocation. */
	if (!e && zqv_mac_full()) {
		zqv_mac_refuse(mac, wlan_dev);
		return;
	}

	e = (struct zqv_mac_entry *)(kzalloc(sizeof(*e), GFP_ATOMIC));
	if (!e)
		return;
	ether_addr_copy(e->mac, mac);
	e->vlan_id = vlan_id;
	e->dev = wlan_dev;
	e->last_seen = jiffies;

	/* From the arguments: once inserted, e is the table's. */
	event = zqv_mac_insert(e);
	if (event)
		zqv_notify_mac(mac, wlan_dev, vlan_id, event);
}

typedef bool (*zqv_mac_match_t)(const struct zqv_mac_entry *e, const void *arg);

/* One removing walk, each removal a notification of event (0: none); the
 * caller must be able to sleep.
 */
static void zqv_mac_remove_matching(zqv_mac_match_t match, const void *arg, u8 event)
{
	struct rhashtable_iter iter;
	struct zqv_mac_entry *e;

	mutex_lock(&zqv_mac_wlock);
	rhashtable_walk_enter(&zqv_ctx.mac_table, &iter);
	rhashtable_walk_start(&iter);

	while ((e = (struct zqv_mac_entry *)(rhashtable_walk_next(&iter)))) {
		if (IS_ERR(e))
			continue;
		if (!match(e, arg))
			continue;
		if (rhashtable_remove_fast(&zqv_ctx.mac_table, &e->node, zqv_mac_params))
			continue;
		if (event)
			zqv_notify_mac(e->mac, e->dev, e->vlan_id, event);
		kfree_rcu(e, rcu);
	}

	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	mutex_unlock(&zqv_mac_wlock);
}

static bool zqv_mac_match_any(const struct zqv_mac_entry *e, const void *arg)
{
	return true;
}

static bool zqv_mac_match_dev(const struct zqv_mac_entry *e, const void *arg)
{
	return e->dev == arg;
}

static bool zqv_mac_match_expired(const struct zqv_mac_entry *e, const void *arg)
{
	unsigned long timeout = *(const unsigned long *)(arg);

	return time_after(jiffies, READ_ONCE(e->last_seen) + timeout);
}

void zqv_mac_flush(void)
{
	zqv_mac_remove_matching(zqv_mac_match_any, NULL, 0);
	zqv_notify_mac_flush();
}

void zqv_mac_remove_by_dev(struct net_device *dev)
{
	zqv_mac_remove_matching(zqv_mac_match_dev, dev, ZQV_EVENT_DEL);
}

void zqv_mac_gc_work(struct work_struct *work)
{
	unsigned long timeout = READ_ONCE(zqv_ctx.mac_timeout);

	zqv_mac_remove_matching(zqv_mac_match_expired, &timeout, ZQV_EVENT_AGED);
	schedule_delayed_work(&zqv_ctx.gc_work, ZQV_GC_PERIOD);
}

/* One dump's walk of the table, kept from one part to the next. */
struct zqv_mac_dump_ctx {
	struct rhashtable_iter iter;
	/* The entry the last part had no room for: the next part's first. */
	u8 pending_mac[ETH_ALEN];
	bool pending;
	bool done;
};

int zqv_mac_dump_start(struct netlink_callback *cb)
{
	struct zqv_mac_dump_ctx *ctx;

	ctx = (struct zqv_mac_dump_ctx *)(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	rhashtable_walk_enter(&zqv_ctx.mac_table, &ctx->iter);
	cb->args[0] = (long)ctx;
	/* Changed whenever the walk may have skipped or repeated entries;
	 * 0 would be no generation.
	 */
	cb->seq = 1;
	return 0;
}

int zqv_mac_dump_done(struct netlink_callback *cb)
{
	struct zqv_mac_dump_ctx *ctx = (struct zqv_mac_dump_ctx *)(cb->args[0]);

	rhashtable_walk_exit(&ctx->iter);
	kfree(ctx);
	return 0;
}

static int zqv_mac_dump_entry(struct sk_buff *skb, struct netlink_callback *cb,
			      const struct zqv_mac_entry *e)
{
	void *hdr;
	u32 age;

	hdr = zqv_genl_dump_put(skb, cb, ZQV_CMD_DUMP_MACS);
	if (!hdr)
		return -EMSGSIZE;
	age = jiffies_to_msecs(jiffies - READ_ONCE(e->last_seen)) / 1000;
	if (nla_put(skb, ZQV_ATTR_MAC_ADDR, ETH_ALEN, e->mac) ||
	    nla_put_string(skb, ZQV_ATTR_WLAN_IFNAME, e->dev->name) ||
	    nla_put_u32(skb, ZQV_ATTR_MAC_AGE, age) ||
	    nla_put_u16(skb, ZQV_ATTR_VLAN_ID, e->vlan_id)) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

/* One message per entry. Each part goes on where the last one stopped: at
 * the entry it had no room for, which the walk finds again wherever its
 * bucket changed. When that entry left the table, the walk goes on at its
 * place in the bucket, where other removals may have moved entries past
 * it; when a growth replaced the table, the walk starts over. Both flag the
 * dump as interrupted; entries learned meanwhile do not.
 */
int zqv_mac_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct zqv_mac_dump_ctx *ctx = (struct zqv_mac_dump_ctx *)(cb->args[0]);
	struct zqv_mac_entry *e;

	if (ctx->done)
		return 0;

	if (rhashtable_walk_start_check(&ctx->iter) == -EAGAIN)
		cb->seq++;
	e = (struct zqv_mac_entry *)(rhashtable_walk_peek(&ctx->iter));
	/* The entry due next left the table: the walk went on at its place. */
	if (ctx->pending && !IS_ERR(e) && (!e || !ether_addr_equal(e->mac, ctx->pending_mac)))
		cb->seq++;
	ctx->pending = false;

	for (;; e = (struct zqv_mac_entry *)(rhashtable_walk_next(&ctx->iter))) {
		if (IS_ERR(e)) {
			/* -EAGAIN: on from the start of the grown table. */
			cb->seq++;
			continue;
		}
		if (!e) {
			ctx->done = true;
			break;
		}
		if (zqv_mac_dump_entry(skb, cb, e)) {
			ether_addr_copy(ctx->pending_mac, e->mac);
			ctx->pending = true;
			break;
		}
	}

	rhashtable_walk_stop(&ctx->iter);
	return skb->len;
}
