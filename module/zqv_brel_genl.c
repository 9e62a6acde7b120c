// SPDX-License-Identifier: GPL-2.0-or-later
/* zqv_brel: the generic netlink control family and its commands. */
#include "zqv_brel.h"

#include <linux/errno.h>
#include <net/genetlink.h>
#include <linux/cache.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/umh.h>

/* Longest MAC timeout: the wrap-safe tick comparisons of the ageing pass
 * hold only for spans below half the 32-bit tick counter of the target.
 */
#define ZQV_MAX_TIMEOUT_SECS (0x7FFFFFFFUL / HZ)

/* Defined with the family, at the bottom. */
static void *zqv_genl_put_reply(struct sk_buff *msg, struct genl_info *info, u8 cmd);

/* Read-only commands */

static u32 zqv_count_tunnels(void)
{
	struct zqv_tunnel *t;
	u32 n = 0;

	// RCU keeps the walked entries from being freed but does not stop additions or removals, so
	// the result is a snapshot that may be out of date by the time it is sent.
	rcu_read_lock();
	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list)
		n++;
	rcu_read_unlock();
	return n;
}

// Counts under hooks_lock rather than RCU, unlike zqv_genl_list_hooks, so the number is that of
// one unchanging state of the list. The _bh lock must not be held across anything that sleeps; the
// walk does nothing but count.
static u32 zqv_count_hooks(void)
{
	struct zqv_iface_hook *h;
	u32 n = 0;

	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_for_each_entry(h, zqv_hooks_held(), list)
		n++;
	spin_unlock_bh(&zqv_ctx.hooks_lock);
	return n;
}

/* Only the reasons that counted, which keeps a tunnel's message small; an
 * absent one is 0.
 */
static int zqv_put_drops(struct sk_buff *skb, const u64 *drops)
{
	struct nlattr *nest;
	int why;

	nest = nla_nest_start(skb, ZQV_ATTR_DROPS);
	if (!nest)
		return -EMSGSIZE;
	// The reason number serves both as the index into drops and as the type of the nested
	// attribute, so the array must reach up to ZQV_DROP_MAX. ZQV_DROP_UNSPEC is the padding type
	// that keeps 64-bit values aligned, which is why the loop starts above it.
	for (why = ZQV_DROP_NO_TUNNEL; why <= ZQV_DROP_MAX; why++) {
		if (drops[why] && nla_put_u64_64bit(skb, why, drops[why], ZQV_DROP_UNSPEC)) {
			// Cuts the message back to where the nest began, so that no half-filled nest is left
			// behind in a message the caller might still use.
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	// With no reason counted the nest is closed empty rather than left out, so its presence says
	// nothing about drops.
	nla_nest_end(skb, nest);
	return 0;
}

/* The traffic of every tunnel, for the status reply. */
static void zqv_sum_tunnel_rx(u64 *pkts, u64 *bytes)
{
	struct zqv_tunnel_sum sum;
	struct zqv_tunnel *t;

	*pkts = 0;
	*bytes = 0;
	// The list may change during the walk: a tunnel deleted between two status requests takes its
	// share out of these totals, so they can go down.
	rcu_read_lock();
	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list) {
		zqv_tunnel_sum_stats(t, &sum);
		*pkts += sum.rx_pkts;
		*bytes += sum.rx_bytes;
	}
	rcu_read_unlock();
}

/* After everything older clients know, in the order they were added. */
static int zqv_put_status_counters(struct sk_buff *msg, const struct zqv_stats_sum *sum)
{
	u64 rx_pkts, rx_bytes;

	// These totals are not part of sum, which the caller collected earlier; under traffic the two
	// sets of numbers may be slightly apart.
	zqv_sum_tunnel_rx(&rx_pkts, &rx_bytes);
	if (nla_put_u64_64bit(msg, ZQV_ATTR_DECAP_PKTS, sum->decap_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_DECAP_BYTES, sum->decap_bytes, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_FLOOD_PKTS, sum->flood_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_DELIVER_PKTS, sum->deliver_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_TUNNEL_RX_PKTS, rx_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_TUNNEL_RX_BYTES, rx_bytes, ZQV_ATTR_UNSPEC))
		return -EMSGSIZE;
	return zqv_put_drops(msg, sum->drops);
}

// Answers with a single message of fixed size. A value that does not fit makes the whole reply
// fail with -EMSGSIZE, so the client never sees a status cut short. It changes no state and takes
// its numbers one after another, without a common lock around them.
static int zqv_genl_get_status(struct sk_buff *skb, struct genl_info *info)
{
	struct zqv_stats_sum sum;
	unsigned int link_mtu, cap, effective;
	char eth[IFNAMSIZ];
	struct sk_buff *msg;
	void *hdr;

	msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;

	hdr = zqv_genl_put_reply(msg, info, ZQV_CMD_GET_STATUS);
	if (!hdr) {
		// No header was written, so there is nothing to cancel and freeing the buffer is enough.
		nlmsg_free(msg);
		return -EMSGSIZE;
	}

	// Both values are read once into locals, so that the three MTU attributes of the reply agree
	// even if either is changed meanwhile.
	link_mtu = READ_ONCE(zqv_ctx.eth_mtu);
	cap = READ_ONCE(tunnel_mtu);
	// A cap of 0 means no cap. With a link MTU of 1500, a cap of 1400 gives 1400, a cap of 9000
	// gives 1500, and a cap of 0 gives 1500.
	effective = cap ? min(cap, link_mtu) : link_mtu;
	zqv_sum_stats(&sum);
	zqv_eth_name(eth, sizeof(eth));

	// The chain stops at the first attribute that does not fit. The timeout is kept in ticks and
	// goes out in seconds, hence the division by HZ. ZQV_ATTR_UNSPEC is the padding type for the
	// 64-bit values.
	if (nla_put_u32(msg, ZQV_ATTR_MAC_TIMEOUT, READ_ONCE(zqv_ctx.mac_timeout) / HZ) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_PKT_COUNT, sum.hook_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_BYTE_COUNT, sum.hook_bytes, ZQV_ATTR_UNSPEC) ||
	    nla_put_string(msg, ZQV_ATTR_ETH_IFNAME, eth) ||
	    nla_put_u32(msg, ZQV_ATTR_NUM_MACS, atomic_read(&zqv_ctx.mac_table.nelems)) ||
	    nla_put_u32(msg, ZQV_ATTR_NUM_TUNNELS, zqv_count_tunnels()) ||
	    nla_put_u32(msg, ZQV_ATTR_NUM_HOOKS, zqv_count_hooks()) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_TUNNEL_TX_PKTS, sum.tx_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_TUNNEL_TX_BYTES, sum.tx_bytes, ZQV_ATTR_UNSPEC) ||
	    nla_put_u32(msg, ZQV_ATTR_LINK_MTU, link_mtu) ||
	    nla_put_u32(msg, ZQV_ATTR_TUNNEL_MTU, cap) ||
	    nla_put_u32(msg, ZQV_ATTR_EFFECTIVE_MTU, effective) ||
	    nla_put_string(msg, ZQV_ATTR_MODULE_VERSION, ZQV_VERSION_STRING) ||
	    nla_put_string(msg, ZQV_ATTR_MODULE_GIT_HASH, ZQV_GIT_HASH) ||
	    nla_put_u32(msg, ZQV_ATTR_ABI_VERSION, ZQV_GENL_VERSION) ||
	    nla_put_u64_64bit(msg, ZQV_ATTR_MAC_REFUSED, sum.mac_refused, ZQV_ATTR_UNSPEC) ||
	    zqv_put_status_counters(msg, &sum))
		goto nla_failure;
	if (zqv_notify_put_status(msg))
		goto nla_failure;

	// Writes the final length into the header, so it has to come after the last attribute.
	genlmsg_end(msg, hdr);
	// genlmsg_reply takes over the buffer whether or not it can deliver it; freeing msg after this
	// call would free it twice.
	return genlmsg_reply(msg, info);

nla_failure:
	genlmsg_cancel(msg, hdr);
	nlmsg_free(msg);
	return -EMSGSIZE;
}

// Kept apart from zqv_put_tunnel so that a message can describe a tunnel without its counters; the
// listing puts both into one record.
static int zqv_put_tunnel_stats(struct sk_buff *skb, const struct zqv_tunnel *t)
{
	struct zqv_tunnel_sum sum;

	zqv_tunnel_sum_stats(t, &sum);
	if (nla_put_u64_64bit(skb, ZQV_ATTR_TUNNEL_TX_PKTS, sum.tx_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(skb, ZQV_ATTR_TUNNEL_TX_BYTES, sum.tx_bytes, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(skb, ZQV_ATTR_TUNNEL_RX_PKTS, sum.rx_pkts, ZQV_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(skb, ZQV_ATTR_TUNNEL_RX_BYTES, sum.rx_bytes, ZQV_ATTR_UNSPEC))
		return -EMSGSIZE;
	return zqv_put_drops(skb, sum.drops);
}

/* What a tunnel is, as its listing and its events give it. */
int zqv_put_tunnel(struct sk_buff *skb, const struct zqv_tunnel *t)
{
	// The VLAN and the encapsulation go into every record. The fields below are left out when they
	// are 0, so a client has to read an absent one as unset.
	if (nla_put_u16(skb, ZQV_ATTR_VLAN_ID, t->vlan_id) ||
	    nla_put_u8(skb, ZQV_ATTR_ENCAP_TYPE, t->encap))
		return -EMSGSIZE;
	if (t->remote_ip && nla_put_in_addr(skb, ZQV_ATTR_REMOTE_IP, t->remote_ip))
		return -EMSGSIZE;
	if (t->local_ip && nla_put_in_addr(skb, ZQV_ATTR_LOCAL_IP, t->local_ip))
		return -EMSGSIZE;
	if (t->key && nla_put_u32(skb, ZQV_ATTR_TUNNEL_KEY, t->key))
		return -EMSGSIZE;
	if (t->dst_port && nla_put_be16(skb, ZQV_ATTR_DST_PORT, t->dst_port))
		return -EMSGSIZE;
	return 0;
}

/* The list is in VLAN order and args[0] is the VLAN to go on from, so that
 * tunnels that stay are neither lost nor repeated whatever changes between
 * the parts; a dump that a change overlapped is flagged.
 */
static int zqv_genl_list_tunnels(struct sk_buff *skb, struct netlink_callback *cb)
{
	// Netlink zeroes args before the first part, so a dump starts from VLAN 0.
	long next = cb->args[0];
	struct zqv_tunnel *t;
	void *hdr;

	rcu_read_lock();
	// The generation must be in cb->seq before the first header is put: zqv_genl_dump_put has it
	// compared with that of the previous part to flag an overlapped dump.
	cb->seq = READ_ONCE(zqv_ctx.tunnel_gen);
	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list) {
		if (t->vlan_id < next)
			continue;
		hdr = zqv_genl_dump_put(skb, cb, ZQV_CMD_LIST_TUNNELS);
		// No room for a header: next still names this tunnel, so the following part starts with
		// it.
		if (!hdr)
			break;
		if (zqv_put_tunnel(skb, t) || zqv_put_tunnel_stats(skb, t)) {
			// Removes the record that was half written. As next has not moved, the tunnel is sent
			// whole in the following part.
			genlmsg_cancel(skb, hdr);
			break;
		}
		genlmsg_end(skb, hdr);
		// Moves on only once the record is complete. After VLAN 10 next is 11, and if VLAN 11 is
		// gone by the next part, the walk goes on at the first VLAN above it.
		next = t->vlan_id + 1;
	}
	rcu_read_unlock();

	cb->args[0] = next;
	// A length above 0 makes netlink call again for another part; a call that adds nothing returns
	// 0 and ends the dump.
	return skb->len;
}

// The caller supplies the name, so this function does not touch h->dev. The MTU is read with
// READ_ONCE because it may change while the record is being written.
int zqv_put_hook(struct sk_buff *skb, const struct zqv_iface_hook *h, const char *name)
{
	if (nla_put_string(skb, ZQV_ATTR_WLAN_IFNAME, name) ||
	    nla_put_u16(skb, ZQV_ATTR_VLAN_ID, h->vlan_id) ||
	    nla_put_u8(skb, ZQV_ATTR_HOOK_KIND, h->is_port ? ZQV_HOOK_PORT : ZQV_HOOK_ACCESS) ||
	    nla_put_u32(skb, ZQV_ATTR_LINK_MTU, READ_ONCE(h->mtu)))
		return -EMSGSIZE;
	return 0;
}

/* In list order; args[0] counts the records already sent. A change of the
 * list between two parts may skip or repeat one, and flags the dump.
 */
static int zqv_genl_list_hooks(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct zqv_iface_hook *h;
	long i = 0;
	void *hdr;

	rcu_read_lock();
	cb->seq = READ_ONCE(zqv_ctx.hooks_gen);
	list_for_each_entry_rcu(h, &zqv_ctx.hooks, list) {
		// Steps over what earlier parts sent. With args[0] at 5, the first five entries raise i to
		// 5 and the sixth is the first one written.
		if (i < cb->args[0]) {
			i++;
			continue;
		}
		hdr = zqv_genl_dump_put(skb, cb, ZQV_CMD_LIST_HOOKS);
		if (!hdr)
			break;
		// h->dev is followed inside the RCU read section, so the name has to be copied into the
		// message before the unlock.
		if (zqv_put_hook(skb, h, h->dev->name)) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		genlmsg_end(skb, hdr);
		// Counted after the record is closed, so one that was cancelled for lack of room is tried
		// again in the next part.
		i++;
	}
	rcu_read_unlock();

	cb->args[0] = i;
	return skb->len;
}

/* Configuration commands. Those that touch hooks or the upstream binding
 * hold RTNL, so that interface events, which run under it, never interleave
 * with them: an interface gets at most one hook record, and the binding's
 * reference is released exactly once.
 */

static int zqv_genl_flush_macs(struct sk_buff *skb, struct genl_info *info)
{
	// Needs no RTNL here, as it touches neither the hooks nor the upstream binding.
	zqv_mac_flush();
	pr_info("MAC table flushed\n");
	return 0;
}

static int zqv_genl_set_timeout(struct sk_buff *skb, struct genl_info *info)
{
	u32 secs;

	// An attribute the client left out is a NULL entry in info->attrs, so this check has to come
	// before nla_get_u32; the commands below follow the same pattern.
	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_MAC_TIMEOUT)) {
		GENL_SET_ERR_MSG(info, "MAC timeout missing");
		return -EINVAL;
	}
	secs = nla_get_u32(info->attrs[ZQV_ATTR_MAC_TIMEOUT]);
	// Zero is refused as well as too long a span. At HZ 1000 the limit is 2147483 seconds, at HZ
	// 250 it is 8589934.
	if (!secs || secs > ZQV_MAX_TIMEOUT_SECS) {
		NL_SET_ERR_MSG_ATTR(info->extack, info->attrs[ZQV_ATTR_MAC_TIMEOUT],
				    "MAC timeout out of range");
		return -EINVAL;
	}

	// The range check above keeps the product within 31 bits, so it cannot overflow even where
	// unsigned long has 32. At HZ 250, 300 seconds become 75000 ticks. WRITE_ONCE matches readers
	// without a lock, such as the status command.
	WRITE_ONCE(zqv_ctx.mac_timeout, (unsigned long)secs * HZ);
	pr_info("MAC timeout set to %u seconds\n", secs);
	return 0;
}

static int zqv_genl_set_tunnel_mtu(struct sk_buff *skb, struct genl_info *info)
{
	// May be NULL at this point; it is not followed until the check below has passed.
	struct nlattr *attr = info->attrs[ZQV_ATTR_TUNNEL_MTU];
	u32 cap;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_TUNNEL_MTU)) {
		GENL_SET_ERR_MSG(info, "tunnel MTU missing");
		return -EINVAL;
	}
	cap = nla_get_u32(attr);
	if (!zqv_tunnel_mtu_valid(cap)) {
		// The value is already refused here; this only picks the message. A refused value that is
		// not below the IPv4 minimum gets the one about fragments.
		if (cap < ZQV_IPV4_MIN_MTU)
			NL_SET_ERR_MSG_ATTR(info->extack, attr,
					    "tunnel MTU below the IPv4 minimum of 68");
		else
			NL_SET_ERR_MSG_ATTR(info->extack, attr,
					    "tunnel MTU below 576 would cut packets into tiny fragments");
		return -EINVAL;
	}

	// Stored without a lock; the status command reads it with READ_ONCE, and the next status shows
	// the new cap.
	WRITE_ONCE(tunnel_mtu, cap);
	pr_info("tunnel_mtu set to %u\n", cap);
	return 0;
}

// Makes an absent attribute and an explicit 0 look the same, so the caller cannot tell a missing
// key from a key of 0.
static u32 zqv_attr_u32_or_zero(struct genl_info *info, int attr)
{
	return info->attrs[attr] ? nla_get_u32(info->attrs[attr]) : 0;
}

// Reads and checks the attributes before taking RTNL, then adds the tunnel and brings the hooks
// and the upstream's VLAN ids in line within one locked section, so that interface events see
// either none or all of it.
static int zqv_genl_add_tunnel(struct sk_buff *skb, struct genl_info *info)
{
	__be32 remote_ip = 0, local_ip;
	__be16 dst_port = 0;
	u16 vlan_id;
	u8 encap;
	u32 key;
	int ret;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_VLAN_ID) ||
	    GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_ENCAP_TYPE)) {
		GENL_SET_ERR_MSG(info, "VLAN id and encapsulation required");
		return -EINVAL;
	}
	vlan_id = nla_get_u16(info->attrs[ZQV_ATTR_VLAN_ID]);
	encap = nla_get_u8(info->attrs[ZQV_ATTR_ENCAP_TYPE]);
	// Relies on ZQV_ENCAP_SOFTGRE being the highest encapsulation number; a new type placed above
	// it is refused until this bound moves.
	if (encap > ZQV_ENCAP_SOFTGRE) {
		NL_SET_ERR_MSG_ATTR(info->extack, info->attrs[ZQV_ATTR_ENCAP_TYPE],
				    "unknown encapsulation");
		return -EINVAL;
	}

	// The order of the encapsulation numbers matters here too: from ZQV_ENCAP_VXLAN up a remote
	// address is required. Below that, remote_ip stays 0 even if the client sent one.
	if (encap >= ZQV_ENCAP_VXLAN) {
		if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_REMOTE_IP)) {
			GENL_SET_ERR_MSG(info, "remote address required for this encapsulation");
			return -EINVAL;
		}
		remote_ip = nla_get_in_addr(info->attrs[ZQV_ATTR_REMOTE_IP]);
	}
	local_ip = 0;
	if (info->attrs[ZQV_ATTR_LOCAL_IP])
		local_ip = nla_get_in_addr(info->attrs[ZQV_ATTR_LOCAL_IP]);
	key = zqv_attr_u32_or_zero(info, ZQV_ATTR_TUNNEL_KEY);
	if (info->attrs[ZQV_ATTR_DST_PORT])
		dst_port = nla_get_be16(info->attrs[ZQV_ATTR_DST_PORT]);

	// VXLAN gets defaults for what was left out or given as 0: on VLAN 100 the key becomes 100 and
	// the port ZQV_VXLAN_PORT, in network byte order. The other encapsulations keep the 0.
	if (encap == ZQV_ENCAP_VXLAN) {
		if (!key)
			key = vlan_id;
		if (!dst_port)
			dst_port = htons(ZQV_VXLAN_PORT);
	}

	rtnl_lock();
	ret = zqv_tunnel_add(vlan_id, encap, remote_ip, local_ip, key, dst_port);
	// When the add is refused, hooks and VLAN ids are left as they were, and the client gets the
	// error of zqv_tunnel_add.
	if (!ret) {
		zqv_hook_apply_tunnel(vlan_id, encap);
		zqv_eth_sync_vids();
	}
	rtnl_unlock();
	return ret;
}

// Undoes zqv_genl_add_tunnel in the opposite order: the hooks let go of the VLAN before its tunnel
// is deleted, and the VLAN ids are synchronised last, when the tunnel list has its new state. The
// result is that of zqv_tunnel_del.
static int zqv_genl_del_tunnel(struct sk_buff *skb, struct genl_info *info)
{
	u16 vlan_id;
	int ret;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_VLAN_ID)) {
		GENL_SET_ERR_MSG(info, "VLAN id missing");
		return -EINVAL;
	}
	vlan_id = nla_get_u16(info->attrs[ZQV_ATTR_VLAN_ID]);

	rtnl_lock();
	zqv_hook_unapply_tunnel(vlan_id);
	ret = zqv_tunnel_del(vlan_id);
	zqv_eth_sync_vids();
	rtnl_unlock();
	return ret;
}

// Copies the flag out under hooks_lock and does not use the record after the unlock. The answer
// stays true afterwards only because the caller holds RTNL, under which hooks are added and
// removed.
static bool zqv_is_port(struct net_device *dev)
{
	struct zqv_iface_hook *h;
	bool port;

	spin_lock_bh(&zqv_ctx.hooks_lock);
	h = zqv_hook_find_dev(dev);
	port = h && h->is_port;
	spin_unlock_bh(&zqv_ctx.hooks_lock);
	return port;
}

// True for a hook of either kind, access or port, where zqv_is_port wants a port. The caller must
// hold RTNL for the answer to last.
static bool zqv_is_hooked(struct net_device *dev)
{
	bool hooked;

	spin_lock_bh(&zqv_ctx.hooks_lock);
	hooked = zqv_hook_find_dev(dev) != NULL;
	spin_unlock_bh(&zqv_ctx.hooks_lock);
	return hooked;
}

static int zqv_genl_set_eth(struct sk_buff *skb, struct genl_info *info)
{
	struct net_device *dev;
	const char *name;
	int ret;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_ETH_IFNAME)) {
		GENL_SET_ERR_MSG(info, "interface name missing");
		return -EINVAL;
	}
	// The policy demands a terminated string of at most IFNAMSIZ - 1 characters, so the payload
	// can be used as a C string in place.
	name = (const char *)(nla_data(info->attrs[ZQV_ATTR_ETH_IFNAME]));

	rtnl_lock();
	// Takes a reference on the device, which has to be either dropped or handed on before the
	// function returns.
	dev = dev_get_by_name(zqv_net(), name);
	if (!dev) {
		pr_err("ethernet interface %s not found\n", name);
		GENL_SET_ERR_MSG(info, "no such interface");
		ret = -ENODEV;
		goto out_unlock;
	}
	// An interface cannot be both a port and the upstream. zqv_genl_add_port makes the opposite
	// check, and RTNL, held from the check to the binding, keeps the two commands from passing
	// each other.
	if (zqv_is_port(dev)) {
		pr_err("cannot set-eth on downstream port %s\n", name);
		GENL_SET_ERR_MSG(info, "interface is a downstream port");
		dev_put(dev);
		ret = -EINVAL;
		goto out_unlock;
	}

	/* The reference taken above becomes the binding's. */
	ret = zqv_eth_bind(dev);
	if (ret) {
		GENL_SET_ERR_MSG(info, "cannot hook the interface");
		goto out_unlock;
	}
	/* A name awaited since the upstream left gives way to the new one. */
	zqv_ctx.eth_wanted[0] = '\0';
	pr_info("ethernet interface set to %s\n", name);
out_unlock:
	rtnl_unlock();
	return ret;
}

static int zqv_genl_add_port(struct sk_buff *skb, struct genl_info *info)
{
	struct net_device *dev;
	const char *name;
	u16 vlan_id;
	int ret;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_PORT_IFNAME) ||
	    GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_VLAN_ID)) {
		GENL_SET_ERR_MSG(info, "port name and VLAN id required");
		return -EINVAL;
	}
	name = (const char *)(nla_data(info->attrs[ZQV_ATTR_PORT_IFNAME]));
	vlan_id = nla_get_u16(info->attrs[ZQV_ATTR_VLAN_ID]);

	rtnl_lock();
	dev = dev_get_by_name(zqv_net(), name);
	if (!dev) {
		pr_err("port interface %s not found\n", name);
		GENL_SET_ERR_MSG(info, "no such interface");
		ret = -ENODEV;
		goto out_unlock;
	}
	// Compared under RTNL, so the upstream cannot become this device between the check and the
	// adding of the port.
	if (dev == zqv_ctx.eth_dev) {
		pr_err("cannot add-port on upstream eth interface %s\n", name);
		GENL_SET_ERR_MSG(info, "interface is the upstream interface");
		ret = -EINVAL;
		goto out_put;
	}
	// Refuses an access hook as well as a port hook, as an interface may have one record at most.
	if (zqv_is_hooked(dev)) {
		GENL_SET_ERR_MSG(info, "interface is already hooked");
		ret = -EEXIST;
		goto out_put;
	}

	ret = zqv_hook_add_port(dev, vlan_id);
// Reached on success too: the reference from the lookup covers this command alone and is not
// passed to the hook, unlike the one in zqv_genl_set_eth.
out_put:
	dev_put(dev);
out_unlock:
	rtnl_unlock();
	return ret;
}

static int zqv_genl_del_port(struct sk_buff *skb, struct genl_info *info)
{
	struct net_device *dev;
	const char *name;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_PORT_IFNAME)) {
		GENL_SET_ERR_MSG(info, "port name missing");
		return -EINVAL;
	}
	name = (const char *)(nla_data(info->attrs[ZQV_ATTR_PORT_IFNAME]));

	rtnl_lock();
	dev = dev_get_by_name(zqv_net(), name);
	if (!dev) {
		rtnl_unlock();
		GENL_SET_ERR_MSG(info, "no such interface");
		return -ENODEV;
	}
	// The hook goes first and the MAC entries of the device second, both while the lookup's
	// reference keeps dev alive; dev must not be used after dev_put.
	zqv_hook_remove_dev(dev);
	zqv_mac_remove_by_dev(dev);
	dev_put(dev);
	rtnl_unlock();

	pr_info("port removed: %s\n", name);
	return 0;
}

/* Diagnostic interface pairs */

/* Locally administered unicast prefix of diagnostic peer MACs. */
static const u8 ZQV_DIAG_OUI[3] = { 0x02, 0x5a, 0x51 };

// A string, as it is passed as a command-line word. The log line at the end of
// zqv_genl_create_diag spells out 1400 itself and has to be changed along with it.
#define ZQV_DIAG_MTU "1400"

// Sleeps until the program has exited. The result is a negative errno if it could not be started,
// else its wait status, so an exit code of 1 comes back as 256. Callers should therefore test for
// nonzero and not pass the value on as an errno. No shell is involved: the words reach the program
// as they are.
static int zqv_run_ip_cmd(char **argv)
{
	static char home[] = "HOME=/";
	static char path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
	char *envp[] = { home, path, NULL };

	return call_usermodehelper(argv[0], argv, envp, UMH_WAIT_PROC);
}

// Mixes the VLAN into the last two bytes of the anchor, so that under one anchor different VLANs
// get different addresses. VLAN 300 is 0x012c: byte 4 is XORed with 0x01 and byte 5 with 0x2c. The
// same VLAN gives the same address again as long as the anchor stays.
static void zqv_diag_compute_peer_mac(u16 vlan_id, u8 *mac)
{
	mac[0] = ZQV_DIAG_OUI[0];
	mac[1] = ZQV_DIAG_OUI[1];
	mac[2] = ZQV_DIAG_OUI[2];
	mac[3] = zqv_ctx.diag_anchor[3];
	mac[4] = zqv_ctx.diag_anchor[4] ^ (vlan_id >> 8);
	mac[5] = zqv_ctx.diag_anchor[5] ^ (vlan_id & 0xff);
}

// Drops the reference at once, so the answer is a snapshot: the device may appear or vanish right
// after.
static bool zqv_dev_exists(const char *name)
{
	struct net_device *dev = dev_get_by_name(zqv_net(), name);

	if (!dev)
		return false;
	dev_put(dev);
	return true;
}

/* Runs /sbin/ip link with the given words; a macro so that the argument
 * vector is sized by the call.
 */
#define zqv_ip_link(...)							\
	({									\
		const char *__argv[] = { "/sbin/ip", "link", __VA_ARGS__, NULL };	\
		zqv_run_ip_cmd((char **)__argv);				\
	})

// Builds the pair by running the ip tool several times. RTNL must not be held here: the tool needs
// it for its own requests while this function waits for the tool to exit, so both would hang. Once
// the pair exists, a failed setting is logged but does not fail the command.
static int zqv_genl_create_diag(struct sk_buff *skb, struct genl_info *info)
{
	char host_name[IFNAMSIZ], peer_name[IFNAMSIZ], mac_text[18];
	u8 mac[ETH_ALEN];
	u16 vlan_id;
	int ret;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_VLAN_ID)) {
		GENL_SET_ERR_MSG(info, "VLAN id missing");
		return -EINVAL;
	}
	vlan_id = nla_get_u16(info->attrs[ZQV_ATTR_VLAN_ID]);
	// The policy limits the VLAN to 4094, so the longer name, zqv-ns-v4094, has 12 characters and
	// fits IFNAMSIZ with its terminator.
	snprintf(host_name, sizeof(host_name), "zqv-v%u", vlan_id);
	snprintf(peer_name, sizeof(peer_name), "zqv-ns-v%u", vlan_id);

	if (zqv_dev_exists(host_name)) {
		pr_info("diag interface %s already exists\n", host_name);
		GENL_SET_ERR_MSG(info, "diagnostic pair already exists");
		return -EEXIST;
	}

	ret = zqv_ip_link("add", host_name, "type", "veth", "peer", "name", peer_name);
	if (ret) {
		pr_err("failed to create veth pair %s/%s (err=%d)\n", host_name, peer_name, ret);
		GENL_SET_ERR_MSG(info, "/sbin/ip failed to create the pair");
		return -EIO;
	}

	// Success of the tool is not enough: both ends must also be found in the namespace the module
	// works in, or the later steps would have nothing to act on.
	if (!zqv_dev_exists(host_name) || !zqv_dev_exists(peer_name)) {
		pr_err("%s not visible after create, rolling back\n",
		       zqv_dev_exists(host_name) ? peer_name : host_name);
		// Deleting one end of a veth pair removes the other with it. The result is ignored, as the
		// command fails either way.
		zqv_ip_link("del", host_name);
		GENL_SET_ERR_MSG(info, "pair not visible after /sbin/ip created it");
		return -EIO;
	}

	zqv_diag_compute_peer_mac(vlan_id, mac);
	snprintf(mac_text, sizeof(mac_text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
		 mac[3], mac[4], mac[5]);

	// Set before the host end is brought up. On failure the peer keeps the address the kernel gave
	// it.
	ret = zqv_ip_link("set", peer_name, "address", mac_text);
	if (ret)
		pr_warn("%s mac set failed (err=%d)\n", peer_name, ret);
	else
		pr_info("%s assigned %s\n", peer_name, mac_text);

	ret = zqv_ip_link("set", host_name, "mtu", ZQV_DIAG_MTU);
	if (ret)
		pr_warn("%s mtu set failed (err=%d)\n", host_name, ret);
	ret = zqv_ip_link("set", peer_name, "mtu", ZQV_DIAG_MTU);
	if (ret)
		pr_warn("%s mtu set failed (err=%d)\n", peer_name, ret);
	// Brings up the host end alone; the peer is left down for whoever uses it, and the pair
	// carries no traffic until it is up as well.
	ret = zqv_ip_link("set", host_name, "up");
	if (ret)
		pr_warn("%s link up failed (err=%d)\n", host_name, ret);

	pr_info("diag veth created: %s + %s (vlan %u, mtu 1400)\n", host_name, peer_name, vlan_id);
	return 0;
}

// Can be repeated: a pair that is already gone counts as success. Like creation, it has to run
// without RTNL, since it waits for the ip tool.
static int zqv_genl_destroy_diag(struct sk_buff *skb, struct genl_info *info)
{
	char host_name[IFNAMSIZ];
	u16 vlan_id;
	int ret;

	if (GENL_REQ_ATTR_CHECK(info, ZQV_ATTR_VLAN_ID)) {
		GENL_SET_ERR_MSG(info, "VLAN id missing");
		return -EINVAL;
	}
	vlan_id = nla_get_u16(info->attrs[ZQV_ATTR_VLAN_ID]);
	snprintf(host_name, sizeof(host_name), "zqv-v%u", vlan_id);

	if (!zqv_dev_exists(host_name)) {
		pr_info("%s already gone (idempotent destroy)\n", host_name);
		return 0;
	}

	// Naming the host end is enough, as the peer of a veth goes with it.
	ret = zqv_ip_link("del", host_name);
	if (ret) {
		pr_err("failed to delete %s (err=%d)\n", host_name, ret);
		GENL_SET_ERR_MSG(info, "/sbin/ip failed to delete the pair");
		return -ENODEV;
	}

	pr_info("diag veth destroyed: %s (vlan %u)\n", host_name, vlan_id);
	return 0;
}

/* Registration */

/* Every attribute in order, the unused ones too: C++ builds of the module
 * take no gaps in a designated array initialiser.
 */
static const struct nla_policy zqv_genl_policy[ZQV_ATTR_MAX + 1] = {
	[ZQV_ATTR_UNSPEC] = {},
	[ZQV_ATTR_WLAN_IFNAME] = { .type = NLA_NUL_STRING, .len = IFNAMSIZ - 1 },
	[ZQV_ATTR_MAC_ADDR] = NLA_POLICY_ETH_ADDR,
	[ZQV_ATTR_MAC_AGE] = { .type = NLA_U32 },
	[ZQV_ATTR_MAC_TIMEOUT] = { .type = NLA_U32 },
	[ZQV_ATTR_MAC_ENTRY] = {},
	[ZQV_ATTR_NUM_MACS] = { .type = NLA_U32 },
	[ZQV_ATTR_PKT_COUNT] = { .type = NLA_U64 },
	[ZQV_ATTR_BYTE_COUNT] = { .type = NLA_U64 },
	[ZQV_ATTR_VLAN_ID] = NLA_POLICY_MAX(NLA_U16, VLAN_N_VID - 2),
	[ZQV_ATTR_ENCAP_TYPE] = { .type = NLA_U8 },
	[ZQV_ATTR_REMOTE_IP] = { .type = NLA_U32 },
	[ZQV_ATTR_LOCAL_IP] = { .type = NLA_U32 },
	[ZQV_ATTR_TUNNEL_KEY] = { .type = NLA_U32 },
	[ZQV_ATTR_DST_PORT] = { .type = NLA_U16 },
	[ZQV_ATTR_ETH_IFNAME] = { .type = NLA_NUL_STRING, .len = IFNAMSIZ - 1 },
	/* Reserved: a bridge name that no command read. */
	[ZQV_ATTR_ETH_IFNAME + 1] = {},
	[ZQV_ATTR_NUM_TUNNELS] = { .type = NLA_U32 },
	[ZQV_ATTR_NUM_HOOKS] = { .type = NLA_U32 },
	[ZQV_ATTR_TUNNEL_TX_PKTS] = { .type = NLA_U64 },
	[ZQV_ATTR_TUNNEL_TX_BYTES] = { .type = NLA_U64 },
	[ZQV_ATTR_PORT_IFNAME] = { .type = NLA_NUL_STRING, .len = IFNAMSIZ - 1 },
	[ZQV_ATTR_ABI_VERSION] = { .type = NLA_U32 },
	[ZQV_ATTR_LINK_MTU] = { .type = NLA_U32 },
	[ZQV_ATTR_TUNNEL_MTU] = { .type = NLA_U32 },
	[ZQV_ATTR_EFFECTIVE_MTU] = { .type = NLA_U32 },
	[ZQV_ATTR_MODULE_VERSION] = { .type = NLA_NUL_STRING, .len = 63 },
	[ZQV_ATTR_MODULE_GIT_HASH] = { .type = NLA_NUL_STRING, .len = 31 },
	[ZQV_ATTR_MAC_REFUSED] = { .type = NLA_U64 },
};

/* Full operations: the MAC dump keeps a walk of the table from start to
 * done, which small operations cannot hold.
 */
static const struct genl_ops zqv_genl_ops[] = {
	{
		.cmd = ZQV_CMD_GET_STATUS,
		.doit = zqv_genl_get_status,
	},
	{
		.cmd = ZQV_CMD_DUMP_MACS,
		.start = zqv_mac_dump_start,
		.dumpit = zqv_mac_dump,
		.done = zqv_mac_dump_done,
	},
	{
		.cmd = ZQV_CMD_FLUSH_MACS,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_flush_macs,
	},
	{
		.cmd = ZQV_CMD_SET_TIMEOUT,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_set_timeout,
	},
	{
		.cmd = ZQV_CMD_ADD_TUNNEL,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_add_tunnel,
	},
	{
		.cmd = ZQV_CMD_DEL_TUNNEL,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_del_tunnel,
	},
	{
		.cmd = ZQV_CMD_LIST_TUNNELS,
		.dumpit = zqv_genl_list_tunnels,
	},
	{
		.cmd = ZQV_CMD_SET_ETH,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_set_eth,
	},
	{
		.cmd = ZQV_CMD_CREATE_DIAG,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_create_diag,
	},
	{
		.cmd = ZQV_CMD_DESTROY_DIAG,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_destroy_diag,
	},
	{
		.cmd = ZQV_CMD_ADD_PORT,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_add_port,
	},
	{
		.cmd = ZQV_CMD_DEL_PORT,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_del_port,
	},
	{
		.cmd = ZQV_CMD_SET_TUNNEL_MTU,
		.flags = GENL_ADMIN_PERM,
		.doit = zqv_genl_set_tunnel_mtu,
	},
	{
		.cmd = ZQV_CMD_LIST_HOOKS,
		.dumpit = zqv_genl_list_hooks,
	},
};

/* Anyone may listen, as anyone may dump the MAC table. */
static const struct genl_multicast_group zqv_genl_mcgrps[] = {
	[ZQV_NTF_GROUP] = { .name = ZQV_MCGRP_EVENTS },
};

// Cannot be const, because registration writes to it, but it is read-only once init is over. With
// parallel_ops false the generic netlink lock runs the commands one at a time, so two requests to
// create the same diagnostic pair cannot both pass the check for an existing one. With netnsok
// false the family is reachable from the initial network namespace alone.
struct genl_family zqv_genl_family __ro_after_init = {
	.name = ZQV_GENL_NAME,
	.version = ZQV_GENL_VERSION,
	.maxattr = ZQV_ATTR_MAX,
	.policy = zqv_genl_policy,
	.netnsok = false,
	.parallel_ops = false,
	.ops = zqv_genl_ops,
	.n_ops = ARRAY_SIZE(zqv_genl_ops),
	.mcgrps = zqv_genl_mcgrps,
	.n_mcgrps = ARRAY_SIZE(zqv_genl_mcgrps),
	/* Pins the module while a dump of the family runs. */
	.module = THIS_MODULE,
};

/* Messages of the family */

static void *zqv_genl_put_reply(struct sk_buff *msg, struct genl_info *info, u8 cmd)
{
	// Port and sequence number come from the request in info, which lets the client match the
	// reply to its question.
	return genlmsg_put_reply(msg, info, &zqv_genl_family, 0, cmd);
}

/* The header of one message of a dump, flagged when the dump is found
 * inconsistent; NULL when it does not fit.
 */
void *zqv_genl_dump_put(struct sk_buff *skb, struct netlink_callback *cb, u8 cmd)
{
	void *hdr;

	hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
			  genl_dumpit_info(cb)->family, NLM_F_MULTI, cmd);
	// Compares cb->seq with the generation the previous part saw and sets NLM_F_DUMP_INTR on a
	// difference, so the dump function must have filled cb->seq before it calls this.
	if (hdr)
		genl_dump_check_consistent(cb, hdr);
	return hdr;
}

// The family is registered before notifications start, as their multicast group exists only from
// then on. If registration fails nothing has been started, and there is nothing to undo.
int __init zqv_genl_init(void)
{
	int err;

	err = genl_register_family(&zqv_genl_family);
	if (err)
		return err;
	zqv_notify_start();
	return 0;
}

void zqv_genl_exit(void)
{
	// The reverse of init: notifications stop while the family is still registered, so that none
	// is sent through a family that is gone.
	zqv_notify_stop();
	genl_unregister_family(&zqv_genl_family);
}

// Lets the kernel load the module on demand when a client asks for the family by name.
MODULE_ALIAS_GENL_FAMILY(ZQV_GENL_NAME);
