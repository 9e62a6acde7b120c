/* SPDX-License-Identifier: GPL-2.0-or-later */
/* zqv_brel: shared records, globals and cross-file functions. */
#ifndef ZQV_BREL_H
#define ZQV_BREL_H

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "zqv_brel"
#endif
#undef pr_fmt
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <asm/byteorder.h>
#include <linux/bitmap.h>
#include <linux/etherdevice.h>
#include <linux/if_vlan.h>
#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/netdevice.h>
#include <linux/mutex.h>
#include <net/neighbour.h>
#include <linux/netfilter.h>
#include <linux/percpu.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>
#include <linux/rhashtable.h>
#include <net/ip.h>
#include <net/route.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/u64_stats_sync.h>
#include "zqv_brel_compat.h"
#include <linux/workqueue.h>

#include "zqv_brel_uapi.h"

struct proc_dir_entry;
struct notifier_block;
struct flowi4;
struct iphdr;
struct seq_file;
struct genl_family;
struct netlink_callback;

/* Wire constants of the two encapsulations. */
#define ZQV_VXLAN_PORT 4789
#define ZQV_GRE_KEY_FLAG 0x2000
#define ZQV_GRE_PROTO_TEB 0x6558

/* IPv4 reassembly users of the two decapsulations: beyond the kernel's own,
 * so that no queue of the host's or of conntrack's zones is shared.
 */
#define ZQV_DEFRAG_GRE (IP_DEFRAG_MACVLAN + 1)
#define ZQV_DEFRAG_VXLAN (IP_DEFRAG_MACVLAN + 2)

/* Lifetime of a cached tunnel route. */
#define ZQV_RT_LIFETIME (30 * HZ)

/* Buckets of the tunnels by key: as many as there can be tunnels. */
#define ZQV_KEY_HASH_BITS 12

/* Period of the MAC ageing work. */
#define ZQV_GC_PERIOD (60 * HZ)

/* Smallest IPv4 MTU, which every link must carry unfragmented. */
#define ZQV_IPV4_MIN_MTU 68

/* Smallest tunnel_mtu cap other than 0: the IPv4 datagram size every host
 * must accept. Below it, VXLAN's 36 bytes of outer headers, the inner
 * Ethernet header and a client's 60-byte IPv4 header leave inner fragments
 * of a few bytes (8 at a cap of 118: 180 packets for one datagram); at 576
 * each carries at least 464 bytes.
 */
#define ZQV_TUNNEL_MTU_MIN 576

/*
 * Locking
 *
 * RTNL: process context. The kernel holds it around every netdevice event;
 * the commands that touch hooks, tunnels or the upstream take it. It
 * serialises the writers of the hook list (which also take hooks_lock), of
 * the upstream binding (eth_dev, eth_hook_ops, eth_hook_registered,
 * eth_vids, eth_mtu, diag_anchor) and of the promiscuity and VLAN filters
 * the module sets; its holders read the hook list without hooks_lock.
 *
 * genl_mutex (the generic netlink layer's): process context. The family is
 * not parallel_ops, so every command and every part of a dump runs under
 * it, one at a time; the commands take RTNL inside it.
 *
 * tunnel_lock (mutex): process context. Writers of the tunnel list, of
 * tunnel_of, tunnel_by_key and tunnel_gen, and the walk that drops routes
 * through a leaving device. The data path, the status view and the
 * listings read them under RCU instead.
 *
 * zqv_mac_wlock (mutex, zqv_brel_mac.c): process context. One removing
 * walk of the MAC table at a time: a flush, a device's clients, the ageing
 * work.
 *
 * hooks_lock (spinlock): writers of the hook list take it inside RTNL;
 * readers without RTNL hold it instead (the status view and the status
 * command, bottom halves disabled) or RCU (flooding and the MTU lookup on
 * the data path).
 *
 * cache_lock (spinlock, one per tunnel): the writers of its route cache
 * (rt, rt_stamp, rt_saddr, neigh, old_rt, old_neigh): a refresh and a
 * neighbour store, once per route, plain on the data path (softirq); the
 * invalidation and the detach by device, bottom halves disabled. Frames
 * read rt and neigh under RCU, without it: what a refresh retires keeps
 * its reference in old_rt and old_neigh until the next one, and the kernel
 * frees routes and neighbours only a grace period after their last
 * reference.
 *
 * zqv_mac_slock (spinlock, zqv_brel_mac.c): inserts into the MAC table,
 * from the access hook (softirq) as from process context, always with
 * bottom halves disabled. The table's own bucket locks nest inside it and
 * inside zqv_mac_wlock.
 *
 * RCU: the ingress hooks run in softirq inside a read-side section; with
 * the status view and the listings they read the tunnel list, tunnel_of,
 * tunnel_by_key, each tunnel's rt and neigh, the hook list and the MAC
 * table under it. Tunnels and hook records
 * are freed after synchronize_net, MAC entries through kfree_rcu.
 *
 * zqv_ntf_lock (spinlock, zqv_brel_notify.c): the MAC events' budget of
 * the current second and the count of events lost; from softirq as from
 * process context, bottom halves disabled. A leaf: nothing is taken under
 * it, and it may be taken under any of the others or inside RCU.
 *
 * The per-CPU counters, global and per tunnel, are written only by their
 * own CPU in softirq (both ingress hooks), inside u64_stats_update_begin/
 * end; readers sum them with fetch/retry. A tunnel that replaces another
 * takes over its counters while frames may still count on the old record:
 * both write the same CPU's area, one softirq at a time.
 *
 * Order, outermost first; nothing else nests:
 *   genl_mutex -> RTNL -> tunnel_lock -> cache_lock
 *   RTNL -> hooks_lock
 *   RTNL -> zqv_mac_wlock
 *   zqv_mac_slock (innermost)
 */

struct zqv_pcpu_stats {
	u64 hook_pkts;
	u64 hook_bytes;
	u64 tx_pkts;
	u64 tx_bytes;
	/* New client MACs not learned because the table was full. */
	u64 mac_refused;
	/* Inner frames out of VXLAN and SoftGRE packets, with their Ethernet
	 * header.
	 */
	u64 decap_pkts;
	u64 decap_bytes;
	/* Frames of the upstream copied to their VLAN's access interfaces,
	 * and frames sent to the one interface their destination is on.
	 */
	u64 flood_pkts;
	u64 deliver_pkts;
	/* By enum zqv_drop; [0] unused. */
	u64 drops[__ZQV_DROP_MAX];
	struct u64_stats_sync syncp;
} __aligned(8);

/* The counters of every CPU, added up. */
struct zqv_stats_sum {
	u64 hook_pkts;
	u64 hook_bytes;
	u64 tx_pkts;
	u64 tx_bytes;
	u64 mac_refused;
	u64 decap_pkts;
	u64 decap_bytes;
	u64 flood_pkts;
	u64 deliver_pkts;
	u64 drops[__ZQV_DROP_MAX];
};

/* One tunnel's figures on one CPU, written as zqv_pcpu_stats are. */
struct zqv_tunnel_stats {
	u64 tx_pkts;
	u64 tx_bytes;
	u64 rx_pkts;
	u64 rx_bytes;
	u64 drops[__ZQV_DROP_MAX];
	struct u64_stats_sync syncp;
} __aligned(8);

struct zqv_tunnel_sum {
	u64 tx_pkts;
	u64 tx_bytes;
	u64 rx_pkts;
	u64 rx_bytes;
	u64 drops[__ZQV_DROP_MAX];
};

struct zqv_ctx {
	struct rhashtable mac_table;
	struct delayed_work gc_work;
	unsigned long mac_timeout;
	struct zqv_pcpu_stats __percpu *stats;
	struct list_head hooks;
	/* The hook list for readers without RTNL (see Locking). */
	spinlock_t hooks_lock;
	struct list_head tunnels;
	/* The same records by VLAN id, for the data path's lookups. */
	struct zqv_tunnel __rcu *tunnel_of[VLAN_N_VID];
	/* By type and key: the lowest VLAN's tunnel of each pair. */
	struct hlist_head tunnel_by_key[1 << ZQV_KEY_HASH_BITS];
	/* Writers of tunnels, tunnel_of and tunnel_gen (see Locking). */
	struct mutex tunnel_lock;
	/* Changes with every change of tunnels, under tunnel_lock; never 0. */
	unsigned int tunnel_gen;
	struct nf_hook_ops eth_hook_ops;
	bool eth_hook_registered;
	struct net_device *eth_dev;
	unsigned int eth_mtu;
	/* The VLAN ids added to eth_dev's VLAN filter; RTNL. */
	DECLARE_BITMAP(eth_vids, VLAN_N_VID);
	u8 diag_anchor[ETH_ALEN];
	/* The upstream's name while it is gone, to bind it again when a
	 * device of that name comes; empty otherwise. RTNL.
	 */
	char eth_wanted[IFNAMSIZ];
	/* Changes with every change of the hook list, under RTNL and
	 * hooks_lock; never 0.
	 */
	unsigned int hooks_gen;
};

struct zqv_tunnel {
	/* The route cache as every transmitting CPU reads it: under RCU, with
	 * no lock and no reference of its own.
	 */
	struct rtable __rcu *rt;
	struct neighbour __rcu *neigh;
	unsigned long rt_stamp;
	__be32 rt_saddr;
	__be32 remote_ip;
	__be32 local_ip;
	u32 key;
	__be32 vni_word;
	u16 vlan_id;
	u8 encap;
	__be16 dst_port;
	/* Writers of the route cache (see Locking). */
	spinlock_t cache_lock;
	/* The generation before, kept until the next refresh. */
	struct rtable *old_rt;
	struct neighbour *old_neigh;
	/* Handed on to the record that replaces this one. */
	struct zqv_tunnel_stats __percpu *stats;
	struct list_head list;
	/* In tunnel_by_key while the first tunnel of its type with its key. */
	struct hlist_node key_node;
	struct rcu_head rcu;
};

/* One IPv4 packet behind its link-layer header, to be cut into fragments
 * that each carry the link-layer header and the whole IPv4 header.
 */
struct zqv_frag {
	u8 l2_hdr[VLAN_ETH_HLEN];
	u8 iph_buf[60];
	unsigned int l2_hlen;
	unsigned int iph_len;
	const u8 *payload;
	int payload_len;
	u16 orig_off_8;
	u16 orig_mf;
	/* Set by the caller: the most payload bytes a fragment takes. */
	int max_payload;
	/* Payload bytes already cut. */
	unsigned int off;
};

static inline bool zqv_frag_done(const struct zqv_frag *f)
{
	return f->off >= (unsigned int)f->payload_len;
}

/* What a decapsulation made of a packet of the upstream. */
enum zqv_decap {
	/* Not a tunnel packet of ours: left to the host as it is. */
	ZQV_DECAP_PASS,
	/* Freed, or held for reassembly. */
	ZQV_DECAP_CONSUMED,
	/* The inner frame of a VXLAN or a SoftGRE tunnel, to be delivered. */
	ZQV_DECAP_VXLAN,
	ZQV_DECAP_SOFTGRE,
};

/* Route and neighbour released after a grace period. */
struct zqv_rt_drop {
	struct rcu_head rcu;
	struct rtable *rt;
	struct neighbour *neigh;
};

struct zqv_iface_hook {
	struct list_head list;
	/* In a batch being released, once off the list. */
	struct list_head release;
	struct net_device *dev;
	struct nf_hook_ops ops;
	u16 vlan_id;
	bool is_port;
	unsigned int mtu;
	/* The name it was hooked under, which its removal event repeats
	 * after a rename.
	 */
	char name[IFNAMSIZ];
};

struct zqv_mac_entry {
	u8 mac[ETH_ALEN];
	u16 vlan_id;
	struct net_device *dev;
	unsigned long last_seen;
	struct rhash_head node;
	struct rcu_head rcu;
};

/*
 * What only the tests reach: static in a kernel build, visible in the
 * user-space build, whose tests call into the loaded module image (the
 * role VISIBLE_IF_KUNIT plays for KUnit).
 */
#ifdef ZQV_TEST_BUILD
#define ZQV_VISIBLE_IF_TEST
#else
#define ZQV_VISIBLE_IF_TEST static
#endif

/* The one network namespace whose devices and routes are the gateway's. */
static inline struct net *zqv_net(void)
{
	return &init_net;
}

/* A per-packet trace line: only while the debug parameter is on, rate
 * limited per call site.
 */
#define zqv_trace(fmt, ...)						\
	do {								\
		if (unlikely(READ_ONCE(zqv_debug)))			\
			net_info_ratelimited(fmt, ##__VA_ARGS__);	\
	} while (0)

/* The EtherType field at off in a frame whose data starts at its Ethernet
 * header, in network order.
 */
static inline __be16 zqv_frame_type(const struct sk_buff *skb, unsigned int off)
{
	return htons(get_unaligned_be16(skb->data + off));
}

#ifdef __cplusplus
extern "C" {
#endif

extern struct zqv_ctx zqv_ctx;

/* The hook list, for a walker that holds what keeps it still: RTNL, or
 * hooks_lock for readers without RTNL that must not see it change.
 */
static inline struct list_head *zqv_hooks_held(void)
{
	if (!lockdep_rtnl_is_held())
		lockdep_assert_held(&zqv_ctx.hooks_lock);
	return &zqv_ctx.hooks;
}

/* What keeps a walk of the hook list under RCU safe besides its reader. */
#define zqv_hooks_rcu_cond() (lockdep_rtnl_is_held() || lockdep_is_held(&zqv_ctx.hooks_lock))
extern unsigned int tunnel_mtu;
extern int zqv_debug;
extern unsigned int max_learned;
extern bool soft_gso;

/* Counting on the data path (softirq, this CPU's areas) */

/* A frame dropped for why, in the global figures and, when it is known,
 * in its tunnel's.
 */
static inline void zqv_count_drop(struct zqv_tunnel *t, enum zqv_drop why)
{
	struct zqv_pcpu_stats *s = this_cpu_ptr(zqv_ctx.stats);

	u64_stats_update_begin(&s->syncp);
	s->drops[why]++;
	u64_stats_update_end(&s->syncp);
	if (t) {
		struct zqv_tunnel_stats *ts = this_cpu_ptr(t->stats);

		u64_stats_update_begin(&ts->syncp);
		ts->drops[why]++;
		u64_stats_update_end(&ts->syncp);
	}
}

static inline void zqv_tunnel_count(struct zqv_tunnel *t, bool rx, unsigned int len)
{
	struct zqv_tunnel_stats *ts = this_cpu_ptr(t->stats);

	u64_stats_update_begin(&ts->syncp);
	if (rx) {
		ts->rx_pkts++;
		ts->rx_bytes += len;
	} else {
		ts->tx_pkts++;
		ts->tx_bytes += len;
	}
	u64_stats_update_end(&ts->syncp);
}

/* zqv_brel_main */
void zqv_sum_stats(struct zqv_stats_sum *sum);
bool zqv_tunnel_mtu_valid(unsigned int cap);
void zqv_eth_name(char *buf, size_t len);

/* zqv_brel_genl */
int zqv_genl_init(void);
void zqv_genl_exit(void);
void *zqv_genl_dump_put(struct sk_buff *skb, struct netlink_callback *cb, u8 cmd);

/* zqv_brel_tunnel */
int zqv_tunnel_init(void);
void zqv_tunnel_exit(void);
struct zqv_tunnel *zqv_tunnel_find(u16 vlan_id);
int zqv_tunnel_add(u16 vlan_id, u8 encap, __be32 remote_ip, __be32 local_ip, u32 key,
		   __be16 dst_port);
int zqv_tunnel_del(u16 vlan_id);
int zqv_tunnel_encap(struct sk_buff *skb, struct zqv_tunnel *t);
void zqv_tunnel_invalidate_routes(void);
enum zqv_decap zqv_tunnel_decap(struct sk_buff *skb, struct zqv_tunnel **tp);
int zqv_frag_init(struct zqv_frag *f, const struct sk_buff *skb);
struct sk_buff *zqv_frag_next(struct zqv_frag *f, unsigned int headroom);
void zqv_tunnel_drop_via_dev(const struct net_device *dev);
void zqv_tunnel_sum_stats(const struct zqv_tunnel *t, struct zqv_tunnel_sum *sum);

/* zqv_brel_hook */
int zqv_hook_init(void);
void zqv_hook_exit(void);
int zqv_hook_add_port(struct net_device *dev, u16 vlan_id);
struct zqv_iface_hook *zqv_hook_find_dev(struct net_device *dev);
void zqv_hook_remove_dev(struct net_device *dev);
int zqv_eth_bind(struct net_device *dev);
void zqv_eth_sync_vids(void);
void zqv_hook_apply_tunnel(u16 vlan_id, u8 encap);
void zqv_hook_unapply_tunnel(u16 vlan_id);

/* zqv_brel_mac */
int zqv_mac_init(void);
void zqv_mac_exit(void);
struct net_device *zqv_mac_lookup(const u8 *mac, u16 *out_vlan);
void zqv_mac_learn(const u8 *mac, struct net_device *wlan_dev, u16 vlan_id);
void zqv_mac_flush(void);
void zqv_mac_remove_by_dev(struct net_device *dev);
void zqv_mac_gc_work(struct work_struct *work);
int zqv_mac_dump_start(struct netlink_callback *cb);
int zqv_mac_dump(struct sk_buff *skb, struct netlink_callback *cb);
int zqv_mac_dump_done(struct netlink_callback *cb);

/* zqv_brel_notify: events to the family's group, and what LIST_HOOKS and
 * the notifications share with the listings
 */
extern struct genl_family zqv_genl_family;
/* The family's groups, by index. */
enum { ZQV_NTF_GROUP };
void zqv_notify_start(void);
void zqv_notify_stop(void);
void zqv_notify_tunnel(const struct zqv_tunnel *t, u8 event);
void zqv_notify_hook(const struct zqv_iface_hook *h, u8 event);
void zqv_notify_upstream(const struct net_device *dev, unsigned int mtu, u8 event);
void zqv_notify_mac(const u8 *mac, const struct net_device *dev, u16 vlan_id, u8 event);
void zqv_notify_mac_flush(void);
int zqv_notify_put_status(struct sk_buff *msg);
int zqv_put_tunnel(struct sk_buff *skb, const struct zqv_tunnel *t);
int zqv_put_hook(struct sk_buff *skb, const struct zqv_iface_hook *h, const char *name);

#ifdef ZQV_TEST_BUILD
/* Reached only by the tests (ZQV_VISIBLE_IF_TEST) */

/* zqv_brel_main */
extern struct proc_dir_entry *zqv_proc_entry;

/* zqv_brel_tunnel */
struct zqv_tunnel *zqv_tunnel_find_by_key(u32 key, u8 encap);
struct rtable *zqv_tunnel_get_rt(struct zqv_tunnel *t, struct flowi4 *fl4);

/* zqv_brel_hook */
bool zqv_is_wlan(const struct net_device *dev);
u16 zqv_parse_vlan_id(const char *ifname);
unsigned int zqv_resolve_mtu(struct net_device *dev);
int zqv_hook_add_ingress(struct net_device *dev, u16 vlan_id, bool is_port);
void zqv_eth_unbind(void);
unsigned int zqv_hook_cached_mtu(struct net_device *dev);
enum zqv_drop zqv_deliver_skb(struct sk_buff *skb, struct net_device *dev);
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZQV_BREL_H */
