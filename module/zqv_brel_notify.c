// SPDX-License-Identifier: GPL-2.0-or-later
/* zqv_brel: notifications to the family's "events" group. */
#include "zqv_brel.h"

#include <net/genetlink.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/spinlock.h>

/* MAC events a second: learning follows forged source addresses by the
 * thousand, and no listener should be flooded by them; a gateway's real
 * clients come back far slower, even after an access point restarts.
 */
#define ZQV_MAC_NTF_PER_SEC 1000

/* Set while the family is registered; senders test it under RCU, so that
 * none still uses the family's groups once it is cleared and a grace
 * period has passed.
 */
static bool zqv_ntf_on;

/* See Locking. */
static DEFINE_SPINLOCK(zqv_ntf_lock);
static unsigned long zqv_ntf_window;
static unsigned int zqv_ntf_used;
static u64 zqv_ntf_lost;

void zqv_notify_start(void)
{
	spin_lock_bh(&zqv_ntf_lock);
	zqv_ntf_window = jiffies;
	zqv_ntf_used = 0;
	spin_unlock_bh(&zqv_ntf_lock);
	WRITE_ONCE(zqv_ntf_on, true);
}

void zqv_notify_stop(void)
{
	WRITE_ONCE(zqv_ntf_on, false);
	synchronize_rcu();
}

static bool zqv_ntf_wanted(void)
{
	bool wanted;

	rcu_read_lock();
	wanted = READ_ONCE(zqv_ntf_on) &&
		 genl_has_listeners(&zqv_genl_family, zqv_net(), ZQV_NTF_GROUP) > 0;
	rcu_read_unlock();
	return wanted;
}

static void zqv_ntf_lose(void)
{
	spin_lock_bh(&zqv_ntf_lock);
	zqv_ntf_lost++;
	spin_unlock_bh(&zqv_ntf_lock);
}

static u64 zqv_ntf_lost_count(void)
{
	u64 lost;

	spin_lock_bh(&zqv_ntf_lock);
	lost = zqv_ntf_lost;
	spin_unlock_bh(&zqv_ntf_lock);
	return lost;
}

/* One MAC event from this second's budget; what it cannot have is lost.
 * *lost: the events lost so far.
 */
static bool zqv_ntf_take_mac(u64 *lost)
{
	unsigned long now = jiffies;
	bool ok;

	spin_lock_bh(&zqv_ntf_lock);
	if (time_after_eq(now, zqv_ntf_window + HZ)) {
		zqv_ntf_window = now;
		zqv_ntf_used = 0;
	}
	ok = zqv_ntf_used < ZQV_MAC_NTF_PER_SEC;
	if (ok)
		zqv_ntf_used++;
	else
		zqv_ntf_lost++;
	*lost = zqv_ntf_lost;
	spin_unlock_bh(&zqv_ntf_lock);
	return ok;
}

/* A notification with its event; NULL (and counted lost) without memory. */
static struct sk_buff *zqv_ntf_new(size_t size, u8 cmd, u8 event, gfp_t gfp, void **hdr)
{
	struct sk_buff *msg;

	msg = genlmsg_new(size, gfp);
	if (!msg)
		goto lost;
	*hdr = genlmsg_put(msg, 0, 0, &zqv_genl_family, 0, cmd);
	if (!*hdr || nla_put_u8(msg, ZQV_ATTR_EVENT, event)) {
		nlmsg_free(msg);
		goto lost;
	}
	return msg;
lost:
	zqv_ntf_lose();
	return NULL;
}

static void zqv_ntf_send(struct sk_buff *msg, void *hdr)
{
	genlmsg_end(msg, hdr);
	rcu_read_lock();
	if (READ_ONCE(zqv_ntf_on))
		genlmsg_multicast(&zqv_genl_family, msg, 0, ZQV_NTF_GROUP, GFP_ATOMIC);
	else
		nlmsg_free(msg);
	rcu_read_unlock();
}

/* A message the attributes did not fit: a lost event. */
static void zqv_ntf_drop(struct sk_buff *msg)
{
	nlmsg_free(msg);
	zqv_ntf_lose();
}

void zqv_notify_tunnel(const struct zqv_tunnel *t, u8 event)
{
	struct sk_buff *msg;
	void *hdr;

	if (!zqv_ntf_wanted())
		return;
	msg = zqv_ntf_new(NLMSG_DEFAULT_SIZE, ZQV_CMD_TUNNEL_NTF, event, GFP_KERNEL, &hdr);
	if (!msg)
		return;
	if (zqv_put_tunnel(msg, t)) {
		zqv_ntf_drop(msg);
		return;
	}
	zqv_ntf_send(msg, hdr);
}

void zqv_notify_hook(const struct zqv_iface_hook *h, u8 event)
{
	size_t size = nla_total_size(IFNAMSIZ) + nla_total_size(sizeof(u16)) +
		      nla_total_size(sizeof(u8)) * 2 + nla_total_size(sizeof(u32));
	struct sk_buff *msg;
	void *hdr;

	if (!zqv_ntf_wanted())
		return;
	msg = zqv_ntf_new(size, ZQV_CMD_HOOK_NTF, event, GFP_KERNEL, &hdr);
	if (!msg)
		return;
	if (zqv_put_hook(msg, h, event == ZQV_EVENT_DEL ? h->name : h->dev->name)) {
		zqv_ntf_drop(msg);
		return;
	}
	zqv_ntf_send(msg, hdr);
}

void zqv_notify_upstream(const struct net_device *dev, unsigned int mtu, u8 event)
{
	size_t size = nla_total_size(IFNAMSIZ) + nla_total_size(sizeof(u8)) +
		      nla_total_size(sizeof(u32));
	struct sk_buff *msg;
	void *hdr;

	if (!zqv_ntf_wanted())
		return;
	msg = zqv_ntf_new(size, ZQV_CMD_UPSTREAM_NTF, event, GFP_KERNEL, &hdr);
	if (!msg)
		return;
	if (nla_put_string(msg, ZQV_ATTR_ETH_IFNAME, dev->name) ||
	    nla_put_u32(msg, ZQV_ATTR_LINK_MTU, mtu)) {
		zqv_ntf_drop(msg);
		return;
	}
	zqv_ntf_send(msg, hdr);
}

/* Runs per frame in softirq as well: nothing but a look at the group's
 * listeners while no one listens.
 */
void zqv_notify_mac(const u8 *mac, const struct net_device *dev, u16 vlan_id, u8 event)
{
	size_t size = nla_total_size(ETH_ALEN) + nla_total_size(IFNAMSIZ) +
		      nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u8)) +
		      nla_total_size_64bit(sizeof(u64));
	struct sk_buff *msg;
	void *hdr;
	u64 lost;

	if (!zqv_ntf_wanted() || !zqv_ntf_take_mac(&lost))
		return;
	msg = zqv_ntf_new(size, ZQV_CMD_MAC_NTF, event, GFP_ATOMIC, &hdr);
	if (!msg)
		return;
	if (nla_put(msg, ZQV_ATTR_MAC_ADDR, ETH_ALEN, mac) ||
	    nla_put_string(msg, ZQV_ATTR_WLAN_IFNAME, dev->name) ||
	    nla_put_u16(msg, ZQV_ATTR_VLAN_ID, vlan_id) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_EVENTS_LOST, lost, ZQV_ATTR_UNSPEC)) {
		zqv_ntf_drop(msg);
		return;
	}
	zqv_ntf_send(msg, hdr);
}

void zqv_notify_mac_flush(void)
{
	size_t size = nla_total_size(sizeof(u8)) + nla_total_size_64bit(sizeof(u64));
	struct sk_buff *msg;
	void *hdr;

	if (!zqv_ntf_wanted())
		return;
	msg = zqv_ntf_new(size, ZQV_CMD_MAC_NTF, ZQV_EVENT_FLUSH, GFP_KERNEL, &hdr);
	if (!msg)
		return;
	if (nla_put_u64_64bit(msg, ZQV_ATTR_EVENTS_LOST, zqv_ntf_lost_count(), ZQV_ATTR_UNSPEC)) {
		zqv_ntf_drop(msg);
		return;
	}
	zqv_ntf_send(msg, hdr);
}

/* What GET_STATUS says of the events and of the upstream awaited. */
int zqv_notify_put_status(struct sk_buff *msg)
{
	char wanted[IFNAMSIZ];

	rtnl_lock();
	strscpy(wanted, zqv_ctx.eth_wanted, sizeof(wanted));
	rtnl_unlock();

	if (wanted[0] && nla_put_string(msg, ZQV_ATTR_ETH_WANTED, wanted))
		return -EMSGSIZE;
	if (nla_put_u64_64bit(msg, ZQV_ATTR_EVENTS_LOST, zqv_ntf_lost_count(), ZQV_ATTR_UNSPEC))
		return -EMSGSIZE;
	return 0;
}
