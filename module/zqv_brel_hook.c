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
static void zqv_flood_to_wlan(struct sk_buff *skb, struct zqv_tunnel *t);

static struct notifier_block zqv_hook_notifier = {
	.notifier_call = zqv_netdev_event,
	.priority = 0,
};

/* Set on unload, whose replayed unregistrations are no upstream leaving. */
static bool zqv_hooks_stopping;

/* Access interface names */

ZQV_VISIBLE_IF_TEST bool zqv_is_wlan(const struct net_device *dev)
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

ZQV_VISIBLE_IF_TEST u16 zqv_parse_vlan_id(const char *ifname)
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
ZQV_VISIBLE_IF_TEST unsigned int zqv_resolve_mtu(struct net_device *dev)
{
	unsigned int mtu = READ_ONCE(dev->mtu);

	return mtu ? mtu : 1500;
}

/* Hook records
 *
 * The hook list changes under RTNL and hooks_lock both: RTNL holders read it
 * as it is, the data path under RCU, as br_flood walks a bridge's ports.
 */

/* Under RTNL, hooks_lock or RCU. */
struct zqv_iface_hook *zqv_hook_find_dev(struct net_device *dev)
{
	struct zqv_iface_hook *h;

	list_for_each_entry_rcu(h, &zqv_ctx.hooks, list, zqv_hooks_rcu_cond()) {
		if (h->dev == dev)
			return h;
	}
	return NULL;
}

/* Every change of the list, so that a dump it overlaps says so. */
static void zqv_hooks_gen_inc(void)
{
	unsigned int gen = zqv_ctx.hooks_gen + 1;

	lockdep_assert_held(&zqv_ctx.hooks_lock);
	WRITE_ONCE(zqv_ctx.hooks_gen, gen ? gen : 1);
}

/* A record keeps no tunnel of its own: the access hook looks its VLAN up
 * in the tunnel table for every frame, which a change of tunnels needs no
 * hook record to follow.
 */
static void zqv_hook_link(struct zqv_iface_hook *h)
{
	ASSERT_RTNL();
	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_add_tail_rcu(&h->list, &zqv_ctx.hooks);
	zqv_hooks_gen_inc();
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

static void zqv_hook_unlink(struct zqv_iface_hook *h)
{
	ASSERT_RTNL();
	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_del_rcu(&h->list);
	zqv_hooks_gen_inc();
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

/* Unregisters records that are off the hook list, gives their interfaces
 * back their filters and frees them once no hook invocation and no walker
 * of the list can still be using them: one grace period for the whole
 * batch. The batch links them by their own field: readers of the list may
 * still be on list.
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
		zqv_notify_hook(h, ZQV_EVENT_DEL);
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
	return net_eq(dev_net(dev), zqv_net());
}

ZQV_VISIBLE_IF_TEST int zqv_hook_add_ingress(struct net_device *dev, u16 vlan_id, bool is_port)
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
	strscpy(h->name, dev->name, sizeof(h->name));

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
	zqv_notify_hook(h, ZQV_EVENT_NEW);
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

/* Upstream interface binding */

static void zqv_eth_hook_unregister(void)
{
	ASSERT_RTNL();
	if (!zqv_ctx.eth_hook_registered)
		return;
	nf_unregister_net_hook(zqv_net(), &zqv_ctx.eth_hook_ops);
	zqv_ctx.eth_hook_registered = false;
	pr_info("eth ingress hook unregistered\n");
}

static int zqv_eth_hook_register(struct net_device *dev)
{
	unsigned int mtu;
	int err;

	ASSERT_RTNL();
	memset(&zqv_ctx.eth_hook_ops, 0, sizeof(zqv_ctx.eth_hook_ops));
	err = zqv_register_ingress(&zqv_ctx.eth_hook_ops, zqv_net(), dev, zqv_eth_ingress_hook, NULL,
				   "eth ");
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
ZQV_VISIBLE_IF_TEST void zqv_eth_unbind(void)
{
	struct net_device *eth = zqv_ctx.eth_dev;
	DECLARE_BITMAP(none, VLAN_N_VID);
	unsigned int mtu;

	ASSERT_RTNL();
	if (!eth)
		return;
	mtu = zqv_ctx.eth_mtu;
	zqv_eth_hook_unregister();
	WRITE_ONCE(zqv_ctx.eth_dev, NULL);
	bitmap_zero(none, VLAN_N_VID);
	zqv_eth_set_vids(eth, none);
	dev_set_promiscuity(eth, -1);
	zqv_tunnel_invalidate_routes();
	WRITE_ONCE(zqv_ctx.eth_mtu, 0);
	zqv_notify_upstream(eth, mtu, ZQV_EVENT_DEL);
	dev_put(eth);
}

/* Binds dev, whose reference becomes the binding's, or drops it. */
static int zqv_eth_attach(struct net_device *dev)
{
	int err;

	ASSERT_RTNL();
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
	zqv_notify_upstream(dev, zqv_ctx.eth_mtu, ZQV_EVENT_NEW);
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

/* A device that takes the name of the upstream that left is bound in its
 * place, as SET_ETH would bind it; true when the name was the upstream's.
 */
static bool zqv_eth_rebind(struct net_device *dev)
{
	int err;

	ASSERT_RTNL();
	if (zqv_ctx.eth_dev || !zqv_ctx.eth_wanted[0] || strcmp(dev->name, zqv_ctx.eth_wanted))
		return false;

	/* The reference becomes the binding's. */
	dev_hold(dev);
	err = zqv_eth_bind(dev);
	if (err) {
		pr_err("upstream %s is back but could not be bound: %d\n", dev->name, err);
		return true;
	}
	zqv_ctx.eth_wanted[0] = '\0';
	pr_info("upstream %s is back, bound\n", dev->name);
	return true;
}

static void zqv_netdev_register(struct net_device *dev)
{
	struct zqv_tunnel *t;
	bool configured;
	u16 vid;

	if (zqv_eth_rebind(dev))
		return;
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
		if (!READ_ONCE(zqv_hooks_stopping)) {
			strscpy(zqv_ctx.eth_wanted, dev->name, sizeof(zqv_ctx.eth_wanted));
			pr_info("upstream %s will be bound again when it comes back\n", dev->name);
		}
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

	ASSERT_RTNL();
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

/* Hooks every unhooked access interface of the VLAN; RTNL keeps the device
 * list still meanwhile.
 */
void zqv_hook_apply_tunnel(u16 vlan_id, u8 encap)
{
	struct net_device *dev;
	int err;

	ASSERT_RTNL();
	for_each_netdev(zqv_net(), dev) {
		if (!zqv_dev_matches_vlan(dev, vlan_id) || zqv_hook_find_dev(dev))
			continue;
		err = zqv_hook_add_ingress(dev, vlan_id, false);
		if (err < 0)
			pr_warn_ratelimited("failed to apply tunnel hook on %s (vlan %u): %d\n", dev->name,
					    vlan_id, err);
	}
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

/* A frame the access or upstream hook sent to one access interface, or
 * copied to all of its VLAN's.
 */
static void zqv_count_out(bool flood)
{
	struct zqv_pcpu_stats *s = this_cpu_ptr(zqv_ctx.stats);

	u64_stats_update_begin(&s->syncp);
	if (flood)
		s->flood_pkts++;
	else
		s->deliver_pkts++;
	u64_stats_update_end(&s->syncp);
}

/* A dev_queue_xmit that took the frame: 0 or ZQV_DROP_XMIT. */
static enum zqv_drop zqv_xmit(struct sk_buff *skb)
{
	int err = dev_queue_xmit(skb);

	return net_xmit_eval(err) ? ZQV_DROP_XMIT : ZQV_DROP_UNSPEC;
}

static unsigned int zqv_vlan_forward(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct net_device *eth = READ_ONCE(zqv_ctx.eth_dev);
	u16 vlan_id = t->vlan_id;
	unsigned int len;

	if (!eth) {
		zqv_count_drop(t, ZQV_DROP_NO_UPSTREAM);
		return NF_DROP;
	}

	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	if (vlan_id && skb_vlan_push(skb, htons(ETH_P_8021Q), vlan_id)) {
		zqv_count_drop(t, ZQV_DROP_NO_MEMORY);
		return NF_DROP;
	}

	len = skb->len;
	zqv_count(false, len);
	skb_clear_tstamp(skb);
	skb->dev = eth;
	if (zqv_xmit(skb))
		zqv_count_drop(t, ZQV_DROP_XMIT);
	else
		zqv_tunnel_count(t, false, len);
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
	unsigned int pkt_len, verdict;
	struct zqv_tunnel *t;
	int err;

	if (!skb->dev)
		return NF_ACCEPT;

	/* As a bridge port: a client's own tag, or a source that cannot be a
	 * station's (zero, group), is dropped and counted, and not learned.
	 */
	if (zqv_client_tagged(skb) || !is_valid_ether_addr(eth_hdr(skb)->h_source)) {
		dev_core_stats_rx_dropped_inc(skb->dev);
		zqv_count_drop(NULL, ZQV_DROP_BAD_HEADER);
		return NF_DROP;
	}

	zqv_mac_learn(eth_hdr(skb)->h_source, skb->dev, h->vlan_id);

	rcu_read_lock();
	t = zqv_tunnel_find(h->vlan_id);
	if (!t || t->encap == ZQV_ENCAP_NONE) {
		rcu_read_unlock();
		return NF_ACCEPT;
	}
	if (t->encap == ZQV_ENCAP_VLAN) {
		verdict = zqv_vlan_forward(skb, t);
		rcu_read_unlock();
		return verdict;
	}

	pkt_len = skb->len;
	err = zqv_tunnel_encap(skb, t);
	if (!err) {
		zqv_count(true, pkt_len);
		zqv_tunnel_count(t, false, pkt_len);
	}
	rcu_read_unlock();
	return NF_STOLEN;
}

/* Delivery to access interfaces */

ZQV_VISIBLE_IF_TEST unsigned int zqv_hook_cached_mtu(struct net_device *dev)
{
	unsigned int mtu = READ_ONCE(dev->mtu);
	struct zqv_iface_hook *h;

	if (mtu)
		return mtu;
	rcu_read_lock();
	h = zqv_hook_find_dev(dev);
	mtu = h ? READ_ONCE(h->mtu) : 0;
	rcu_read_unlock();
	return mtu ? mtu : 1500;
}

static enum zqv_drop zqv_deliver_drop(struct sk_buff *skb, enum zqv_drop why,
				      enum skb_drop_reason reason)
{
	kfree_skb_reason(skb, reason);
	return why;
}

/* Cuts an oversized IPv4 frame (data at its Ethernet header) into fragments
 * that fit mtu and sends them; always consumes the frame. 0, or why the
 * frame (or one of its fragments) was lost.
 */
static enum zqv_drop zqv_deliver_fragments(struct sk_buff *skb, struct net_device *dev,
					   unsigned int mtu)
{
	enum zqv_drop why = ZQV_DROP_UNSPEC;
	unsigned int l2_hlen, reserve;
	__be16 l2_type, inner_proto;
	struct sk_buff *frag;
	struct zqv_frag f;

	if (!pskb_may_pull(skb, VLAN_ETH_HLEN))
		return zqv_deliver_drop(skb, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_HDR_TRUNC);
	l2_type = zqv_frame_type(skb, 12);
	l2_hlen = l2_type == htons(ETH_P_8021Q) ? VLAN_ETH_HLEN : ETH_HLEN;
	inner_proto = l2_hlen == VLAN_ETH_HLEN ? zqv_frame_type(skb, 16) : l2_type;
	/* Only IPv4 can be cut to the interface's size. */
	if (inner_proto != htons(ETH_P_IP))
		return zqv_deliver_drop(skb, ZQV_DROP_TOO_BIG, SKB_DROP_REASON_PKT_TOO_BIG);
	if (!pskb_may_pull(skb, l2_hlen + sizeof(struct iphdr)))
		return zqv_deliver_drop(skb, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_HDR_TRUNC);
	if (skb_is_nonlinear(skb) && skb_linearize(skb))
		return zqv_deliver_drop(skb, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
	if (zqv_frag_init(&f, skb))
		return zqv_deliver_drop(skb, ZQV_DROP_BAD_HEADER, SKB_DROP_REASON_IP_INHDR);

	f.max_payload = ((int)mtu - (int)f.iph_len) & ~7;
	if (f.max_payload <= 0)
		return zqv_deliver_drop(skb, ZQV_DROP_TOO_BIG, SKB_DROP_REASON_PKT_TOO_BIG);

	reserve = LL_RESERVED_SPACE(dev);
	while ((frag = zqv_frag_next(&f, reserve))) {
		frag->dev = dev;
		frag->protocol = l2_type;
		if (zqv_xmit(frag))
			why = ZQV_DROP_XMIT;
	}
	if (!zqv_frag_done(&f))
		return zqv_deliver_drop(skb, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
	consume_skb(skb);
	return why;
}

/* Sends a frame, data at its Ethernet header, to dev; always consumes it.
 * 0 once it is on its way, or why it was dropped.
 */
ZQV_VISIBLE_IF_TEST enum zqv_drop zqv_deliver_skb(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int mtu = zqv_hook_cached_mtu(dev);

	skb_clear_tstamp(skb);
	zqv_trace("deliver: dev=%s len=%u mtu=%u\n", dev->name, skb->len, mtu);

	if (skb->len <= mtu + ETH_HLEN) {
		skb->dev = dev;
		skb->protocol = zqv_frame_type(skb, 12);
		return zqv_xmit(skb);
	}
	if (skb_is_gso(skb)) {
		/* The shared info may be a packet socket's too. */
		if (skb_unclone(skb, GFP_ATOMIC))
			return zqv_deliver_drop(skb, ZQV_DROP_NO_MEMORY, SKB_DROP_REASON_NOMEM);
		skb_shinfo(skb)->gso_type &= ~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_UDP_TUNNEL |
					       SKB_GSO_UDP_TUNNEL_CSUM);
		skb->encapsulation = 0;
		skb->dev = dev;
		skb->protocol = zqv_frame_type(skb, 12);
		return zqv_xmit(skb);
	}
	return zqv_deliver_fragments(skb, dev, mtu);
}

/* A copy to every access interface of the VLAN. The walk is the data
 * path's read-side section's: a record leaves the list a grace period
 * before it is freed. The frame counts once; a copy lost counts in t's
 * drops.
 */
static void zqv_flood_to_wlan(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct zqv_iface_hook *h;
	struct sk_buff *clone;
	enum zqv_drop why;

	zqv_count_out(true);
	list_for_each_entry_rcu(h, &zqv_ctx.hooks, list) {
		if (h->vlan_id != t->vlan_id || zqv_reg_state(h->dev) != NETREG_REGISTERED)
			continue;
		clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone) {
			zqv_count_drop(t, ZQV_DROP_NO_MEMORY);
			continue;
		}
		why = zqv_deliver_skb(clone, h->dev);
		if (why)
			zqv_count_drop(t, why);
	}
}

/* Delivers or floods a frame out of t; always consumes it. */
static unsigned int zqv_decap_forward(struct sk_buff *skb, struct zqv_tunnel *t, bool trace)
{
	const u8 *dest = eth_hdr(skb)->h_dest;
	struct net_device *dev;
	enum zqv_drop why;
	u16 mac_vlan = 0;

	if (is_multicast_ether_addr(dest)) {
		zqv_flood_to_wlan(skb, t);
		consume_skb(skb);
		return NF_STOLEN;
	}

	/* A client of another VLAN is no destination of this tunnel's. */
	dev = zqv_mac_lookup(dest, &mac_vlan);
	if (dev && mac_vlan != t->vlan_id)
		dev = NULL;
	if (!dev || zqv_reg_state(dev) != NETREG_REGISTERED) {
		if (trace)
			zqv_trace("decap_gre: MAC lookup failed for %pM (dev=%s)\n", dest,
				  dev ? dev->name : "none");
		zqv_count_drop(t, ZQV_DROP_NO_DEST);
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return NF_STOLEN;
	}
	why = zqv_deliver_skb(skb, dev);
	if (why)
		zqv_count_drop(t, why);
	else
		zqv_count_out(false);
	return NF_STOLEN;
}

/* Upstream ingress */

static void zqv_to_access(struct sk_buff *skb, struct net_device *dev)
{
	skb_clear_tstamp(skb);
	if (skb_vlan_tag_present(skb))
		__vlan_hwaccel_clear_tag(skb);
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	skb->dev = dev;
}

/* The host keeps the frame as well. */
static unsigned int zqv_eth_flood(struct sk_buff *skb, struct zqv_tunnel *t)
{
	struct zqv_iface_hook *h;
	struct sk_buff *clone;

	zqv_tunnel_count(t, true, skb->len + ETH_HLEN);
	zqv_count_out(true);
	list_for_each_entry_rcu(h, &zqv_ctx.hooks, list) {
		if (h->vlan_id != t->vlan_id)
			continue;
		clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone) {
			zqv_count_drop(t, ZQV_DROP_NO_MEMORY);
			continue;
		}
		zqv_to_access(clone, h->dev);
		if (zqv_xmit(clone))
			zqv_count_drop(t, ZQV_DROP_XMIT);
	}
	return NF_ACCEPT;
}

/* The return path of a VLAN-mode tunnel; what is not for one of its
 * clients is the host's.
 */
static unsigned int zqv_eth_vlan_return(struct sk_buff *skb, struct zqv_tunnel *t)
{
	const u8 *dest = eth_hdr(skb)->h_dest;
	struct net_device *wlan_dev;
	u16 mac_vlan = 0;

	if (is_multicast_ether_addr(dest))
		return zqv_eth_flood(skb, t);

	wlan_dev = zqv_mac_lookup(dest, &mac_vlan);
	if (!wlan_dev || mac_vlan != t->vlan_id || zqv_reg_state(wlan_dev) != NETREG_REGISTERED)
		return NF_ACCEPT;

	zqv_to_access(skb, wlan_dev);
	zqv_tunnel_count(t, true, skb->len);
	if (zqv_xmit(skb))
		zqv_count_drop(t, ZQV_DROP_XMIT);
	else
		zqv_count_out(false);
	return NF_STOLEN;
}

/* Tunnels found here are used inside this read-side section only. */
static unsigned int zqv_eth_ingress_hook(void *priv, struct sk_buff *skb,
					 const struct nf_hook_state *state)
{
	unsigned int verdict = NF_ACCEPT;
	struct zqv_tunnel *t = NULL;
	u16 vlan_id;

	rcu_read_lock();
	if (skb->protocol == htons(ETH_P_IP)) {
		switch (zqv_tunnel_decap(skb, &t)) {
		case ZQV_DECAP_PASS:
			break;
		case ZQV_DECAP_CONSUMED:
			verdict = NF_STOLEN;
			goto out;
		case ZQV_DECAP_SOFTGRE:
			verdict = zqv_decap_forward(skb, t, true);
			goto out;
		case ZQV_DECAP_VXLAN:
			verdict = zqv_decap_forward(skb, t, false);
			goto out;
		}
	}

	vlan_id = skb_vlan_tag_present(skb) ? skb_vlan_tag_get_id(skb) : 0;
	t = zqv_tunnel_find(vlan_id);
	if (t && t->encap == ZQV_ENCAP_VLAN)
		verdict = zqv_eth_vlan_return(skb, t);
out:
	rcu_read_unlock();
	return verdict;
}

/* Start and stop */

int zqv_hook_init(void)
{
	int err;

	INIT_LIST_HEAD(&zqv_ctx.hooks);
	spin_lock_init(&zqv_ctx.hooks_lock);
	zqv_ctx.hooks_gen = 1;
	zqv_ctx.eth_wanted[0] = '\0';
	WRITE_ONCE(zqv_hooks_stopping, false);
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
	WRITE_ONCE(zqv_hooks_stopping, true);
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
