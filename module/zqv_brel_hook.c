// SPDX-License-Identifier: GPL-2.0-or-later
/* zqv_brel: interface hooks, interface events and the two ingress paths. */
#include "zqv_brel.h"

#include <linux/errno.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <net/checksum.h>
#include <net/ip.h>
#include <linux/udp.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/notifier.h>
#include <linux/slab.h>

static int zqv_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
static unsigned int zqv_ingress_hook(void *priv, struct sk_buff *skb,
				     const struct nf_hook_state *state);
static unsigned int zqv_eth_ingress_hook(void *priv, struct sk_buff *skb,
					 const struct nf_hook_state *state);
static void zqv_flood_to_wlan(struct sk_buff *skb, u16 vlan_id);
static unsigned int zqv_decap_softgre(struct sk_buff *skb);
static unsigned int zqv_decap_vxlan(struct sk_buff *skb);

static struct notifier_block zqv_hook_notifier = {
	.notifier_call = zqv_netdev_event,
	.priority = 0,
};

/* Access interface names */

bool zqv_is_wlan(const struct net_device *dev)
{
	const char *name;

	if (!dev)
		return false;
	name = dev->name;
	if (!strncmp(name, "phy", 3) && strstr(name, "-ap"))
		return true;
	if (!strncmp(name, "wlan", 4))
		return true;
	if (!strncmp(name, "zqv-v", 5))
		return true;
	return false;
}

u16 zqv_parse_vlan_id(const char *ifname)
{
	const char *p = strstr(ifname, "-v");
	unsigned long vid;

	if (!p)
		return 0;
	p += 2;
	if (*p < '0' || *p > '9')
		return 0;
	if (kstrtoul(p, 10, &vid))
		return 0;
	if (vid > 4094)
		return 0;
	return vid;
}

/* Interface MTU */

/* The device's own field: what a file under /sys says is the reader's mount
 * namespace's to choose, and opening it under RTNL could block.
 */
unsigned int zqv_resolve_mtu(struct net_device *dev)
{
	unsigned int mtu = READ_ONCE(dev->mtu);

	return mtu ? mtu : 1500;
}

/* Hook records
 *
 * The hook list changes under RTNL and hooks_lock both: RTNL holders read it
 * as it is, the data path under hooks_lock.
 */

static void zqv_assert_hooks_stable(void)
{
	if (!lockdep_rtnl_is_held())
		lockdep_assert_held(&zqv_ctx.hooks_lock);
}

struct zqv_iface_hook *zqv_hook_find_dev(struct net_device *dev)
{
	struct zqv_iface_hook *h;

	zqv_assert_hooks_stable();
	list_for_each_entry(h, &zqv_ctx.hooks, list) {
		if (h->dev == dev)
			return h;
	}
	return NULL;
}

/*
 * A record caches a tunnel pointer only while it is on the hook list, and
 * every store to that pointer happens under hooks_lock with a fresh lookup.
 * Tunnel writers re-point or clear the cached pointers under the same lock
 * after unlinking a record and before queuing its release, so no hook can
 * hold a tunnel past the grace period that frees it.
 */
static void zqv_hook_link(struct zqv_iface_hook *h)
{
	ASSERT_RTNL();
	spin_lock_bh(&zqv_ctx.hooks_lock);
	rcu_read_lock();
	rcu_assign_pointer(h->tunnel, zqv_tunnel_find(h->vlan_id));
	rcu_read_unlock();
	list_add_tail(&h->list, &zqv_ctx.hooks);
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

static void zqv_hook_unlink(struct zqv_iface_hook *h)
{
	ASSERT_RTNL();
	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_del_init(&h->list);
	RCU_INIT_POINTER(h->tunnel, NULL);
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

/* Data path, under RCU: fill a cleared cache with the current record. */
static void zqv_hook_refill_tunnel(struct zqv_iface_hook *h)
{
	spin_lock(&zqv_ctx.hooks_lock);
	if (!list_empty(&h->list) && !rcu_access_pointer(h->tunnel))
		rcu_assign_pointer(h->tunnel, zqv_tunnel_find(h->vlan_id));
	spin_unlock(&zqv_ctx.hooks_lock);
}

void zqv_hook_replace_tunnel(struct zqv_tunnel *old, struct zqv_tunnel *t)
{
	struct zqv_iface_hook *h;

	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_for_each_entry(h, &zqv_ctx.hooks, list) {
		if (rcu_access_pointer(h->tunnel) == old)
			rcu_assign_pointer(h->tunnel, t);
	}
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

/* Unregisters records that are off the hook list, gives their interfaces
 * back their filters and frees them once no hook invocation can still be
 * using them: one grace period for the whole batch. The batch links them by
 * their own field: the data path reads whether list is empty.
 */
static void zqv_hook_release_list(struct list_head *dead)
{
	struct zqv_iface_hook *h, *tmp;

	ASSERT_RTNL();
	if (list_empty(dead))
		return;
	list_for_each_entry(h, dead, release) {
		nf_unregister_net_hook(dev_net(h->dev), &h->ops);
		dev_set_promiscuity(h->dev, -1);
	}
	synchronize_net();
	list_for_each_entry_safe(h, tmp, dead, release) {
		pr_info("ingress hook removed from %s\n", h->dev->name);
		kfree(h);
	}
}

/* Registers a first-priority netdev-ingress hook on dev; on failure logs
 * why, naming the hook "<kind>ingress hook".
 */
static int zqv_register_ingress(struct nf_hook_ops *ops, struct net *net, struct net_device *dev,
				nf_hookfn *fn, void *priv, const char *kind)
{
	int err;

	ops->hook = fn;
	ops->dev = dev;
	ops->priv = priv;
	ops->pf = NFPROTO_NETDEV;
	ops->hooknum = NF_NETDEV_INGRESS;
	ops->priority = INT_MIN;

	err = nf_register_net_hook(net, ops);
	if (err == -EOPNOTSUPP)
		pr_err("NF_NETDEV_INGRESS not available on %s — rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n",
		       dev->name);
	else if (err)
		pr_err("failed to register %singress hook on %s: %d (kernel/module header mismatch?)\n", kind,
		       dev->name, err);
	return err;
}

/* Only the initial namespace's devices belong to the gateway. */
static bool zqv_dev_ours(const struct net_device *dev)
{
	return net_eq(dev_net(dev), &init_net);
}

int zqv_hook_add_ingress(struct net_device *dev, u16 vlan_id, bool is_port)
{
	struct zqv_iface_hook *h;
	int err;

	ASSERT_RTNL();
	if (!zqv_dev_ours(dev))
		return -ENODEV;

	h = (struct zqv_iface_hook *)(kzalloc(sizeof(*h), GFP_KERNEL));
	if (!h)
		return -ENOMEM;

	INIT_LIST_HEAD(&h->list);
	h->dev = dev;
	h->vlan_id = vlan_id;
	h->is_port = is_port;
	h->mtu = zqv_resolve_mtu(dev);

	/* Clients send to the concentrator's MACs, which a NIC filters out. */
	err = dev_set_promiscuity(dev, 1);
	if (err)
		goto err_free;

	err = zqv_register_ingress(&h->ops, dev_net(dev), dev, zqv_ingress_hook, h, "");
	if (err)
		goto err_promisc;

	zqv_hook_link(h);
	pr_info("ingress hook registered on %s (vlan %u, mtu %u)%s\n", dev->name, vlan_id, h->mtu,
		is_port ? " [port]" : "");
	return 0;

err_promisc:
	dev_set_promiscuity(dev, -1);
err_free:
	kfree(h);
	return err;
}

int zqv_hook_add_port(struct net_device *dev, u16 vlan_id)
{
	return zqv_hook_add_ingress(dev, vlan_id, true);
}

void zqv_hook_remove_dev(struct net_device *dev)
{
	struct zqv_iface_hook *h;
	LIST_HEAD(dead);

	ASSERT_RTNL();
	h = zqv_hook_find_dev(dev);
	if (!h)
		return;
	zqv_hook_unlink(h);
	list_add(&h->release, &dead);
	zqv_hook_release_list(&dead);
}

int zqv_hook_init(void)
{
	int err;

	INIT_LIST_HEAD(&zqv_ctx.hooks);
	spin_lock_init(&zqv_ctx.hooks_lock);
	zqv_ctx.eth_hook_registered = false;
	bitmap_zero(zqv_ctx.eth_vids, VLAN_N_VID);

	err = register_netdevice_notifier(&zqv_hook_notifier);
	if (err) {
		pr_err("failed to register netdev notifier: %d\n", err);
		return err;
	}
	pr_info("hooks initialized (unified ingress)\n");
	return 0;
}

/* Runs once no command can reach the module any more. */
void zqv_hook_exit(void)
{
	struct zqv_iface_hook *h;
	LIST_HEAD(dead);

	/* Reports every interface as leaving, which unhooks and unbinds it. */
	unregister_netdevice_notifier(&zqv_hook_notifier);

	rtnl_lock();
	zqv_eth_unbind();
	while ((h = list_first_entry_or_null(&zqv_ctx.hooks, struct zqv_iface_hook, list))) {
		zqv_hook_unlink(h);
		list_add_tail(&h->release, &dead);
	}
	zqv_hook_release_list(&dead);
	rtnl_unlock();

	/* The upstream hook may still run on another CPU. */
	synchronize_net();
	pr_info("hooks removed\n");
}

/* Upstream interface binding */

static void zqv_eth_hook_unregister(void)
{
	ASSERT_RTNL();
	if (!zqv_ctx.eth_hook_registered)
		return;
	nf_unregister_net_hook(&init_net, &zqv_ctx.eth_hook_ops);
	zqv_ctx.eth_hook_registered = false;
	pr_info("eth ingress hook unregistered\n");
}

static int zqv_eth_hook_register(struct net_device *dev)
{
	unsigned int mtu;
	int err;

	ASSERT_RTNL();
	memset(&zqv_ctx.eth_hook_ops, 0, sizeof(zqv_ctx.eth_hook_ops));
	err = zqv_register_ingress(&zqv_ctx.eth_hook_ops, &init_net, dev, zqv_eth_ingress_hook, NULL, "eth ");
	if (err)
		return err;
	zqv_ctx.eth_hook_registered = true;

	mtu = zqv_resolve_mtu(dev);
	pr_info("eth ingress hook registered on %s (mtu %u)\n", dev->name, mtu);
	WRITE_ONCE(zqv_ctx.eth_mtu, mtu);

	if (dev->addr_len == ETH_ALEN && is_valid_ether_addr(dev->dev_addr)) {
		ether_addr_copy(zqv_ctx.diag_anchor, dev->dev_addr);
		pr_info("diag-anchor sourced from %s (%pM)\n", dev->name, zqv_ctx.diag_anchor);
	} else {
		pr_warn("%s has no Ethernet address — diag MACs will use random fallback\n", dev->name);
	}
	return 0;
}

/* The VLAN-mode tunnels' tags, which a NIC with a VLAN filter drops unless
 * asked for them, into want.
 */
static void zqv_vlan_mode_vids(unsigned long *want)
{
	struct zqv_tunnel *t;

	rcu_read_lock();
	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list) {
		if (t->encap == ZQV_ENCAP_VLAN && t->vlan_id)
			__set_bit(t->vlan_id, want);
	}
	rcu_read_unlock();
}

/* Makes eth's VLAN filter hold the tags of want and no other we added. */
static void zqv_eth_set_vids(struct net_device *eth, const unsigned long *want)
{
	unsigned int vid;

	ASSERT_RTNL();
	for (vid = 1; vid < VLAN_N_VID; vid++) {
		bool have = test_bit(vid, zqv_ctx.eth_vids);

		if (have == test_bit(vid, want))
			continue;
		if (have) {
			vlan_vid_del(eth, htons(ETH_P_8021Q), vid);
			__clear_bit(vid, zqv_ctx.eth_vids);
		} else if (!vlan_vid_add(eth, htons(ETH_P_8021Q), vid)) {
			__set_bit(vid, zqv_ctx.eth_vids);
		} else {
			pr_warn("failed to add vlan %u to the filter of %s\n", vid, eth->name);
		}
	}
}

/* Makes the upstream's VLAN filter hold exactly the VLAN-mode tags. */
void zqv_eth_sync_vids(void)
{
	DECLARE_BITMAP(want, VLAN_N_VID);

	ASSERT_RTNL();
	if (!zqv_ctx.eth_dev)
		return;
	bitmap_zero(want, VLAN_N_VID);
	zqv_vlan_mode_vids(want);
	zqv_eth_set_vids(zqv_ctx.eth_dev, want);
}

/* Releases the binding: its hook, filters and reference. */
void zqv_eth_unbind(void)
{
	struct net_device *eth = zqv_ctx.eth_dev;
	DECLARE_BITMAP(none, VLAN_N_VID);

	ASSERT_RTNL();
	if (!eth)
		return;
	zqv_eth_hook_unregister();
	WRITE_ONCE(zqv_ctx.eth_dev, NULL);
	bitmap_zero(none, VLAN_N_VID);
	zqv_eth_set_vids(eth, none);
	dev_set_promiscuity(eth, -1);
	zqv_tunnel_invalidate_routes();
	WRITE_ONCE(zqv_ctx.eth_mtu, 0);
	dev_put(eth);
}

/* Binds dev, whose reference becomes the binding's, or drops it. */
static int zqv_eth_attach(struct net_device *dev)
{
	int err;

	/* VLAN-mode return traffic is addressed to the clients' MACs. */
	err = dev_set_promiscuity(dev, 1);
	if (err)
		goto err_put;
	err = zqv_eth_hook_register(dev);
	if (err)
		goto err_promisc;

	WRITE_ONCE(zqv_ctx.eth_dev, dev);
	zqv_eth_sync_vids();
	zqv_tunnel_invalidate_routes();
	return 0;

err_promisc:
	dev_set_promiscuity(dev, -1);
err_put:
	dev_put(dev);
	return err;
}

/* Binds dev in place of the current upstream, taking over the caller's
 * reference; a failure puts the previous binding back.
 */
int zqv_eth_bind(struct net_device *dev)
{
	struct net_device *old = zqv_ctx.eth_dev;
	int err;

	ASSERT_RTNL();
	if (old)
		dev_hold(old);
	zqv_eth_unbind();

	err = zqv_eth_attach(dev);
	if (!err) {
		if (old)
			dev_put(old);
		return 0;
	}
	if (old && zqv_eth_attach(old))
		pr_err("upstream %s could not be bound again\n", old->name);
	return err;
}

/* Interface events */

static void zqv_netdev_register(struct net_device *dev)
{
	struct zqv_tunnel *t;
	bool configured;
	u16 vid;

	if (!zqv_is_wlan(dev))
		return;

	vid = zqv_parse_vlan_id(dev->name);
	pr_info("wlan interface %s registered (vlan %u)\n", dev->name, vid);

	rcu_read_lock();
	t = zqv_tunnel_find(vid);
	configured = t && t->encap != ZQV_ENCAP_NONE;
	rcu_read_unlock();

	if (configured)
		zqv_hook_add_ingress(dev, vid, false);
	else
		pr_info("%s (vlan %u) unconfigured, traffic will be dropped\n", dev->name, vid);
}

static void zqv_netdev_unregister(struct net_device *dev)
{
	zqv_tunnel_drop_via_dev(dev);

	if (dev == zqv_ctx.eth_dev) {
		pr_info("upstream %s unregistering, tearing down\n", dev->name);
		zqv_eth_unbind();
	}

	zqv_hook_remove_dev(dev);
	zqv_mac_remove_by_dev(dev);
}

/* A new name is a new interface: what the old one carried goes with it. A
 * wired port and the upstream are bound to the device, not to its name.
 */
static void zqv_netdev_changename(struct net_device *dev)
{
	struct zqv_iface_hook *h = zqv_hook_find_dev(dev);

	if (h && h->is_port)
		return;
	if (h) {
		zqv_hook_remove_dev(dev);
		zqv_mac_remove_by_dev(dev);
	}
	if (dev != zqv_ctx.eth_dev)
		zqv_netdev_register(dev);
}

static void zqv_netdev_changemtu(struct net_device *dev)
{
	unsigned int new_mtu = zqv_resolve_mtu(dev);
	struct zqv_iface_hook *h;

	if (dev == zqv_ctx.eth_dev && zqv_ctx.eth_mtu != new_mtu) {
		pr_info("eth %s mtu changed %u -> %u\n", dev->name, zqv_ctx.eth_mtu, new_mtu);
		WRITE_ONCE(zqv_ctx.eth_mtu, new_mtu);
	}

	h = zqv_hook_find_dev(dev);
	if (h && h->mtu != new_mtu) {
		pr_info("%s mtu changed %u -> %u\n", dev->name, h->mtu, new_mtu);
		WRITE_ONCE(h->mtu, new_mtu);
	}
}

static int zqv_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	(void)nb;
	if (!zqv_dev_ours(dev))
		return NOTIFY_DONE;

	switch (event) {
	case NETDEV_REGISTER:
		zqv_netdev_register(dev);
		break;
	case NETDEV_UNREGISTER:
		zqv_netdev_unregister(dev);
		break;
	case NETDEV_CHANGENAME:
		zqv_netdev_changename(dev);
		break;
	case NETDEV_CHANGEMTU:
		zqv_netdev_changemtu(dev);
		break;
	case NETDEV_UP:
	case NETDEV_DOWN:
		/* A flap retires the routes and neighbours the cache holds. */
		if (dev == zqv_ctx.eth_dev)
			zqv_tunnel_invalidate_routes();
		break;
	}
	return NOTIFY_DONE;
}

/* Tunnel application */

static bool zqv_dev_matches_vlan(const struct net_device *dev, u16 vlan_id)
{
	return zqv_is_wlan(dev) && zqv_parse_vlan_id(dev->name) == vlan_id;
}

void zqv_hook_update_cached_tunnel(u16 vlan_id)
{
	struct zqv_iface_hook *h;

	spin_lock_bh(&zqv_ctx.hooks_lock);
	rcu_read_lock();
	list_for_each_entry(h, &zqv_ctx.hooks, list) {
		if (h->vlan_id == vlan_id)
			rcu_assign_pointer(h->tunnel, zqv_tunnel_find(vlan_id));
	}
	rcu_read_unlock();
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

/* Hooks every unhooked access interface of the VLAN; RTNL keeps the device
 * list still meanwhile.
 */
void zqv_hook_apply_tunnel(u16 vlan_id, u8 encap)
{
	struct net_device *dev;
	int err;

	ASSERT_RTNL();
	(void)encap;
	for_each_netdev(&init_net, dev) {
		if (!zqv_dev_matches_vlan(dev, vlan_id) || zqv_hook_find_dev(dev))
			continue;
		err = zqv_hook_add_ingress(dev, vlan_id, false);
		if (err < 0)
			pr_warn_ratelimited("failed to apply tunnel hook on %s (vlan %u): %d\n", dev->name,
					    vlan_id, err);
	}

	zqv_hook_update_cached_tunnel(vlan_id);
}

/* Unhooks every access interface of the VLAN; wired ports stay. */
void zqv_hook_unapply_tunnel(u16 vlan_id)
{
	struct zqv_iface_hook *h, *tmp;
	LIST_HEAD(dead);
	int count = 0;

	ASSERT_RTNL();
	list_for_each_entry_safe(h, tmp, &zqv_ctx.hooks, list) {
		if (h->vlan_id != vlan_id || h->is_port)
			continue;
		zqv_hook_unlink(h);
		list_add_tail(&h->release, &dead);
		count++;
	}
	zqv_hook_release_list(&dead);

	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_for_each_entry(h, &zqv_ctx.hooks, list) {
		if (h->vlan_id == vlan_id)
			RCU_INIT_POINTER(h->tunnel, NULL);
	}
	spin_unlock_bh(&zqv_ctx.hooks_lock);

	if (count)
		pr_info("unapplied tunnel config from %d interface(s) for vlan %u\n", count, vlan_id);
}

/* Access ingress */

/* One frame into this CPU's VLAN-mode or tunnel counters. */
static void zqv_count(bool tunnel, unsigned int len)
{
	struct zqv_pcpu_stats *s = this_cpu_ptr(zqv_ctx.stats);

	u64_stats_update_begin(&s->syncp);
	if (tunnel) {
		s->tx_pkts++;
		s->tx_bytes += len;
	} else {
		s->hook_pkts++;
		s->hook_bytes += len;
	}
	u64_stats_update_end(&s->syncp);
}

static unsigned int zqv_vlan_forward(struct sk_buff *skb, u16 vlan_id)
{
	struct net_device *eth = READ_ONCE(zqv_ctx.eth_dev);

	if (!eth)
		return NF_DROP;

	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	if (vlan_id && skb_vlan_push(skb, htons(ETH_P_8021Q), vlan_id))
		return NF_DROP;

	zqv_count(false, skb->len);
	skb_clear_tstamp(skb);
	skb->dev = eth;
	dev_queue_xmit(skb);
	return NF_STOLEN;
}

/* An access port takes untagged and priority-tagged frames: a client's own
 * tag must never become one the underlay forwards by. The receive path has
 * moved the outer tag out of the frame; one more behind it stays in it.
 */
static bool zqv_client_tagged(struct sk_buff *skb)
{
	if (skb_vlan_tag_present(skb)) {
		if (skb_vlan_tag_get_id(skb))
			return true;
		__vlan_hwaccel_clear_tag(skb);
	}
	return eth_type_vlan(skb->protocol);
}

static unsigned int zqv_ingress_hook(void *priv, struct sk_buff *skb,
				     const struct nf_hook_state *state)
{
	struct zqv_iface_hook *h = (struct zqv_iface_hook *)(priv);
	struct zqv_tunnel *t;
	unsigned int pkt_len;
	int err;

	(void)state;
	if (!skb->dev)
		return NF_ACCEPT;

	/* As a bridge port: a client's own tag, or a source that cannot be a
	 * station's (zero, group), is dropped and counted, and not learned.
	 */
	if (zqv_client_tagged(skb) || !is_valid_ether_addr(eth_hdr(skb)->h_source)) {
		dev_core_stats_rx_dropped_inc(skb->dev);
		return NF_DROP;
	}

	zqv_mac_learn(eth_hdr(skb)->h_source, skb->dev, h->vlan_id);

	rcu_read_lock();
	t = rcu_dereference(h->tunnel);
	if (!t) {
		t = zqv_tunnel_find(h->vlan_id);
		if (!t) {
			rcu_read_unlock();
			return NF_ACCEPT;
		}
		zqv_hook_refill_tunnel(h);
	}

	switch (t->encap) {
	case ZQV_ENCAP_NONE:
		rcu_read_unlock();
		return NF_ACCEPT;
	case ZQV_ENCAP_VLAN:
		rcu_read_unlock();
		return zqv_vlan_forward(skb, h->vlan_id);
	}

	pkt_len = skb->len;
	err = zqv_tunnel_encap(skb, t);
	rcu_read_unlock();
	if (!err)
		zqv_count(true, pkt_len);
	return NF_STOLEN;
}

/* Delivery to access interfaces */

unsigned int zqv_hook_cached_mtu(struct net_device *dev)
{
	unsigned int mtu = READ_ONCE(dev->mtu);
	struct zqv_iface_hook *h;

	if (mtu)
		return mtu;
	spin_lock_bh(&zqv_ctx.hooks_lock);
	h = zqv_hook_find_dev(dev);
	mtu = h ? h->mtu : 0;
	spin_unlock_bh(&zqv_ctx.hooks_lock);
	return mtu ? mtu : 1500;
}

/* Cuts an oversized IPv4 frame (data at its Ethernet header) into fragments
 * that fit mtu and sends them; always consumes the frame.
 */
static void zqv_deliver_fragments(struct sk_buff *skb, struct net_device *dev, unsigned int mtu)
{
	unsigned int l2_hlen, reserve, off, len;
	__be16 l2_type, inner_proto;
	int max_payload, left;
	struct zqv_frag f;

	if (!pskb_may_pull(skb, VLAN_ETH_HLEN))
		goto drop;
	l2_type = zqv_frame_type(skb, 12);
	l2_hlen = l2_type == htons(ETH_P_8021Q) ? VLAN_ETH_HLEN : ETH_HLEN;
	inner_proto = l2_hlen == VLAN_ETH_HLEN ? zqv_frame_type(skb, 16) : l2_type;
	if (inner_proto != htons(ETH_P_IP))
		goto drop;
	if (!pskb_may_pull(skb, l2_hlen + sizeof(struct iphdr)))
		goto drop;
	if (skb_is_nonlinear(skb) && skb_linearize(skb))
		goto drop;
	if (zqv_frag_init(&f, skb))
		goto drop;

	max_payload = ((int)mtu - (int)f.iph_len) & ~7;
	if (max_payload <= 0)
		goto drop;

	reserve = LL_RESERVED_SPACE(dev);
	for (off = 0, left = f.payload_len; left > 0; off += len, left -= len) {
		bool more = left > max_payload;
		struct sk_buff *frag;

		len = more ? max_payload : left;
		frag = zqv_frag_build(&f, reserve, off, len, more);
		if (!frag)
			break;
		frag->dev = dev;
		frag->protocol = l2_type;
		dev_queue_xmit(frag);
	}
drop:
	kfree_skb(skb);
}

void zqv_deliver_skb(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int mtu = zqv_hook_cached_mtu(dev);

	skb_clear_tstamp(skb);
	if (READ_ONCE(zqv_debug))
		net_info_ratelimited("deliver: dev=%s len=%u mtu=%u\n", dev->name, skb->len, mtu);

	if (skb->len <= mtu + ETH_HLEN) {
		skb->dev = dev;
		skb->protocol = zqv_frame_type(skb, 12);
		dev_queue_xmit(skb);
		return;
	}
	if (skb_is_gso(skb)) {
		/* The shared info may be a packet socket's too. */
		if (skb_unclone(skb, GFP_ATOMIC)) {
			kfree_skb(skb);
			return;
		}
		skb_shinfo(skb)->gso_type &= ~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_UDP_TUNNEL |
					       SKB_GSO_UDP_TUNNEL_CSUM);
		skb->encapsulation = 0;
		skb->dev = dev;
		skb->protocol = zqv_frame_type(skb, 12);
		dev_queue_xmit(skb);
		return;
	}
	zqv_deliver_fragments(skb, dev, mtu);
}

static void zqv_flood_to_wlan(struct sk_buff *skb, u16 vlan_id)
{
	struct sk_buff_head flood_list;
	struct zqv_iface_hook *h;
	struct sk_buff *clone;

	skb_queue_head_init(&flood_list);
	spin_lock(&zqv_ctx.hooks_lock);
	list_for_each_entry(h, &zqv_ctx.hooks, list) {
		if (h->vlan_id != vlan_id || zqv_reg_state(h->dev) != NETREG_REGISTERED)
			continue;
		clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone)
			continue;
		clone->dev = h->dev;
		clone->protocol = eth_hdr(clone)->h_proto;
		__skb_queue_tail(&flood_list, clone);
	}
	spin_unlock(&zqv_ctx.hooks_lock);

	while ((clone = __skb_dequeue(&flood_list)))
		zqv_deliver_skb(clone, clone->dev);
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
		kfree_skb(skb);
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

/* Delivers or floods a decapsulated frame; always consumes it. */
static unsigned int zqv_decap_forward(struct sk_buff *skb, u16 vlan_id, bool trace)
{
	const u8 *dest = eth_hdr(skb)->h_dest;
	struct net_device *dev;
	u16 mac_vlan = 0;

	if (is_multicast_ether_addr(dest)) {
		zqv_flood_to_wlan(skb, vlan_id);
		kfree_skb(skb);
		return NF_STOLEN;
	}

	/* A client of another VLAN is no destination of this tunnel's. */
	dev = zqv_mac_lookup(dest, &mac_vlan);
	if (dev && mac_vlan != vlan_id)
		dev = NULL;
	if (!dev || zqv_reg_state(dev) != NETREG_REGISTERED) {
		if (trace && READ_ONCE(zqv_debug))
			net_info_ratelimited("decap_gre: MAC lookup failed for %pM (dev=%s)\n",
					     dest, dev ? dev->name : "none");
		kfree_skb(skb);
		return NF_STOLEN;
	}
	zqv_deliver_skb(skb, dev);
	return NF_STOLEN;
}

/* A checksum the sender's stack or NIC left to be, or already, verified. */
static bool zqv_csum_trusted(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL;
}

/* SoftGRE decapsulation */

#define ZQV_GRE_CSUM 0x8000
#define ZQV_GRE_ROUTING 0x4000
#define ZQV_GRE_SEQ 0x1000
#define ZQV_GRE_VERSION 0x0007

/* The lookup by inner tag, by VLAN 0, then by key; vlan_id as it stands at
 * the end. True when a SoftGRE tunnel of the sender was found whose key, if
 * it has one, the packet carries.
 */
static bool zqv_gre_find_tunnel(__be32 saddr, bool tagged, u16 tag_vid, bool has_key, u32 gre_key,
				u16 *vlan_id)
{
	struct zqv_tunnel *t = NULL;
	bool by_key = false, ok;

	rcu_read_lock();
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
	ok = t && t->encap == ZQV_ENCAP_SOFTGRE && t->remote_ip == saddr &&
	     (!t->key || (has_key && gre_key == t->key));
	rcu_read_unlock();
	return ok;
}

static unsigned int zqv_decap_softgre(struct sk_buff *skb)
{
	unsigned int iph_len, need, gre_hlen, total_pull, key_offset;
	bool tagged = false, debug = READ_ONCE(zqv_debug);
	const struct iphdr *iph = zqv_outer_iph(skb);
	u16 flags, vlan_id = 0, tag_vid = 0;
	const u8 *greh, *inner;
	__be32 saddr;
	u32 gre_key = 0;

	if (debug) {
		saddr = iph->saddr;
		net_info_ratelimited("decap_gre: len=%u headlen=%u frag_off=0x%04x src=%pI4\n",
				     skb->len, skb_headlen(skb), ntohs(iph->frag_off), &saddr);
	}

	if (ip_is_fragment(iph)) {
		if (zqv_decap_defrag(skb, ZQV_DEFRAG_GRE, false))
			return NF_STOLEN;
		if (debug)
			net_info_ratelimited("decap_gre: post-defrag len=%u headlen=%u\n", skb->len,
					     skb_headlen(skb));
		iph = zqv_outer_iph(skb);
	}

	iph_len = iph->ihl * 4;
	need = iph_len + 30;
	if (!pskb_may_pull(skb, need)) {
		net_warn_ratelimited("GRE pskb_may_pull failed (skb_len=%u headlen=%u need=%u frag=%d)\n",
				     skb->len, skb_headlen(skb), need, ip_is_fragment(zqv_outer_iph(skb)) ? 1 : 0);
		return NF_ACCEPT;
	}
	iph = zqv_outer_iph(skb);
	greh = skb->data + iph_len;
	if (get_unaligned_be16(greh + 2) != ZQV_GRE_PROTO_TEB)
		return NF_ACCEPT;

	/* Version 0 without source routing is all a SoftGRE peer sends. */
	flags = get_unaligned_be16(greh);
	if (flags & (ZQV_GRE_ROUTING | ZQV_GRE_VERSION))
		return NF_ACCEPT;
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
			return NF_ACCEPT;
		}
		inner = skb->data + total_pull;
		tagged = true;
		tag_vid = get_unaligned_be16(inner + 14) & VLAN_VID_MASK;
	}

	saddr = zqv_outer_iph(skb)->saddr;
	if (!zqv_gre_find_tunnel(saddr, tagged, tag_vid, flags & ZQV_GRE_KEY_FLAG, gre_key, &vlan_id)) {
		if (debug)
			net_info_ratelimited("decap_gre: tunnel lookup failed vlan=%u key=%u src=%pI4\n",
					     vlan_id, gre_key, &saddr);
		return NF_ACCEPT;
	}

	/* A corrupted packet of ours goes no further, as ip_gre would have it. */
	if ((flags & ZQV_GRE_CSUM) && !zqv_csum_trusted(skb) &&
	    csum_fold(skb_checksum(skb, iph_len, skb->len - iph_len, 0))) {
		kfree_skb(skb);
		return NF_STOLEN;
	}

	if (tagged) {
		/* The frame's data may be a packet socket's too. */
		if (skb_ensure_writable(skb, total_pull + VLAN_ETH_HLEN)) {
			kfree_skb(skb);
			return NF_STOLEN;
		}
		skb_pull(skb, total_pull);
		memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
		skb_pull(skb, VLAN_HLEN);
	} else {
		skb_pull(skb, total_pull);
	}
	zqv_decap_scrub(skb);

	if (debug)
		net_info_ratelimited("decap_gre: inner dst=%pM src=%pM proto=0x%04x len=%u vlan=%u\n",
				     eth_hdr(skb)->h_dest, eth_hdr(skb)->h_source,
				     ntohs(eth_hdr(skb)->h_proto), skb->len, vlan_id);
	return zqv_decap_forward(skb, vlan_id, true);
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
 * key claims.
 */
static bool zqv_vxlan_find_tunnel(u32 vni, __be32 saddr, __be16 dport, u16 *vlan_id)
{
	struct zqv_tunnel *t, *by_vlan;
	bool ok;

	rcu_read_lock();
	by_vlan = zqv_vxlan_find_vlan(vni);
	t = by_vlan && by_vlan->key == vni ? by_vlan : zqv_tunnel_find_by_key(vni, ZQV_ENCAP_VXLAN);
	if (!t)
		t = by_vlan;
	/* On the standard port, or the tunnel's own. */
	ok = t && t->remote_ip == saddr && (dport == t->dst_port || dport == htons(ZQV_VXLAN_PORT));
	if (ok)
		*vlan_id = t->vlan_id;
	rcu_read_unlock();
	return ok;
}

static unsigned int zqv_decap_vxlan(struct sk_buff *skb)
{
	const struct iphdr *iph = zqv_outer_iph(skb);
	unsigned int iph_len = iph->ihl * 4, ulen;
	const struct udphdr *uh;
	const u8 *vxh;
	u16 vlan_id;
	u32 vni;

	if (ip_is_fragment(iph)) {
		/* Every fragment is reassembled, so that a datagram that is not
		 * VXLAN reaches the host whole instead of being lost in the queue.
		 */
		if (zqv_decap_defrag(skb, ZQV_DEFRAG_VXLAN, true))
			return NF_STOLEN;
		iph = zqv_outer_iph(skb);
		iph_len = iph->ihl * 4;
	}

	if (!pskb_may_pull(skb, iph_len + 30))
		return NF_ACCEPT;
	iph = zqv_outer_iph(skb);
	uh = (const struct udphdr *)(skb->data + iph_len);
	/* A length the UDP layer would refuse is no datagram of ours. */
	ulen = ntohs(uh->len);
	if (ulen < sizeof(struct udphdr) + ZQV_VXLAN_HLEN + ETH_HLEN || ulen > skb->len - iph_len)
		return NF_ACCEPT;
	vxh = skb->data + iph_len + sizeof(struct udphdr);
	if (!(vxh[0] & ZQV_VXLAN_I_FLAG))
		return NF_ACCEPT;
	vni = (u32)vxh[4] << 16 | (u32)vxh[5] << 8 | vxh[6];

	if (!zqv_vxlan_find_tunnel(vni, iph->saddr, uh->dest, &vlan_id))
		return NF_ACCEPT;

	if (pskb_trim_rcsum(skb, iph_len + ulen)) {
		kfree_skb(skb);
		return NF_STOLEN;
	}
	iph = zqv_outer_iph(skb);
	uh = (const struct udphdr *)(skb->data + iph_len);
	if (uh->check && !zqv_csum_trusted(skb) &&
	    csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP,
			      skb_checksum(skb, iph_len, ulen, 0))) {
		kfree_skb(skb);
		return NF_STOLEN;
	}

	skb_pull(skb, iph_len + sizeof(struct udphdr) + ZQV_VXLAN_HLEN);
	zqv_decap_scrub(skb);
	return zqv_decap_forward(skb, vlan_id, false);
}

/* Upstream ingress */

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
	return __ip_dev_find(&init_net, zqv_outer_iph(skb)->daddr, false) != NULL;
}

/* An IPv4 packet of the upstream to either decapsulation, once it passed
 * the checks; the host's other traffic is left to ip_rcv alone.
 */
static unsigned int zqv_decap(struct sk_buff *skb)
{
	u8 proto;

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return NF_ACCEPT;
	proto = zqv_outer_iph(skb)->protocol;
	if (proto != IPPROTO_GRE && proto != IPPROTO_UDP)
		return NF_ACCEPT;
	if (!zqv_outer_ok(skb))
		return NF_ACCEPT;
	return proto == IPPROTO_GRE ? zqv_decap_softgre(skb) : zqv_decap_vxlan(skb);
}

static void zqv_to_access(struct sk_buff *skb, struct net_device *dev)
{
	skb_clear_tstamp(skb);
	if (skb_vlan_tag_present(skb))
		__vlan_hwaccel_clear_tag(skb);
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	skb->dev = dev;
}

static unsigned int zqv_eth_flood(struct sk_buff *skb, u16 vlan_id)
{
	struct sk_buff_head flood_list;
	struct zqv_iface_hook *h;
	struct sk_buff *clone;

	skb_queue_head_init(&flood_list);
	spin_lock(&zqv_ctx.hooks_lock);
	list_for_each_entry(h, &zqv_ctx.hooks, list) {
		if (h->vlan_id != vlan_id)
			continue;
		clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone)
			continue;
		zqv_to_access(clone, h->dev);
		__skb_queue_tail(&flood_list, clone);
	}
	spin_unlock(&zqv_ctx.hooks_lock);

	while ((clone = __skb_dequeue(&flood_list)))
		dev_queue_xmit(clone);
	return NF_ACCEPT;
}

static unsigned int zqv_eth_ingress_hook(void *priv, struct sk_buff *skb,
					 const struct nf_hook_state *state)
{
	struct net_device *wlan_dev;
	struct zqv_tunnel *t;
	u16 vlan_id, mac_vlan;
	bool vlan_mode;
	const u8 *dest;

	(void)priv;
	(void)state;

	if (skb->protocol == htons(ETH_P_IP)) {
		unsigned int verdict = zqv_decap(skb);

		if (verdict != NF_ACCEPT)
			return verdict;
	}

	vlan_id = skb_vlan_tag_present(skb) ? skb_vlan_tag_get_id(skb) : 0;

	rcu_read_lock();
	t = zqv_tunnel_find(vlan_id);
	vlan_mode = t && t->encap == ZQV_ENCAP_VLAN;
	rcu_read_unlock();
	if (!vlan_mode)
		return NF_ACCEPT;

	dest = eth_hdr(skb)->h_dest;
	if (is_multicast_ether_addr(dest))
		return zqv_eth_flood(skb, vlan_id);

	mac_vlan = 0;
	wlan_dev = zqv_mac_lookup(dest, &mac_vlan);
	if (!wlan_dev || mac_vlan != vlan_id || zqv_reg_state(wlan_dev) != NETREG_REGISTERED)
		return NF_ACCEPT;

	zqv_to_access(skb, wlan_dev);
	dev_queue_xmit(skb);
	return NF_STOLEN;
}
