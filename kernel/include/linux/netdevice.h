// SPDX-License-Identifier: GPL-2.0-or-later
// Network devices and namespaces: the device list of each namespace,
// lookups, device references and the transmit entry point. RTNL is in
// linux/rtnetlink.h.
#pragma once

#include <atomic>

#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/if_ether.h>
#include <linux/list.h>
#include <linux/notifier.h>
#include <linux/rculist.h>
#include <linux/rtnetlink.h>
#include <linux/types.h>

struct sk_buff;
struct proc_dir_entry;
struct nf_hook_entries;

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32

// dev->flags
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_LOOPBACK 0x8
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_MULTICAST 0x1000

#define ARPHRD_ETHER 1

enum netdev_reg_state {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};

// Transmit results.
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_MASK 0x0f
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)
// 0 for a frame the device took (congestion included), else e.
#define net_xmit_eval(e) ((e) == NET_XMIT_CN ? 0 : (e))

typedef enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
} netdev_tx_t;

struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
};

struct net {
	// Devices of this namespace, in registration order: RCU readers, changed
	// under RTNL.
	struct list_head dev_base_head;
	// Link in the list of all namespaces.
	struct list_head list;
	struct proc_dir_entry *proc_net;
	unsigned int ns_id;
	// Key of the IPv4 identification hash, with bit 32 set once chosen;
	// accessed atomically.
	u64 ip_ident_key;
};

extern struct net init_net;

struct net_device {
	char name[IFNAMSIZ];
	struct list_head dev_list;
	int ifindex;
	unsigned int flags;
	unsigned int mtu;
	unsigned int min_mtu;
	unsigned int max_mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned short needed_headroom;
	unsigned short needed_tailroom;
	unsigned char addr_len;
	u8 reg_state;
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	struct net_device_stats stats;
	struct net *nd_net;
	// Netdev-ingress hooks, published with RCU.
	struct nf_hook_entries __rcu *nf_hooks_ingress;
	// References taken with dev_hold.
	atomic_t dev_refcnt;
	// dev_set_promiscuity's count; IFF_PROMISC while non-zero. RTNL.
	unsigned int promiscuity;
};

static inline struct net *dev_net(const struct net_device *dev)
{
	return dev->nd_net;
}

static inline bool net_eq(const struct net *a, const struct net *b)
{
	return a == b;
}

static inline bool netif_running(const struct net_device *dev)
{
	return READ_ONCE(dev->flags) & IFF_UP;
}

// Room a device wants in front of the frame for its link-layer header.
#define LL_RESERVED_SPACE(dev)                                                     \
	((((dev)->hard_header_len + (dev)->needed_headroom) & ~(16 - 1)) + 16)

// Device references: counted per device and in the machine's accounting.
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);
int netdev_refcnt_read(const struct net_device *dev);

typedef struct {
} netdevice_tracker;

static inline void netdev_hold(struct net_device *dev, netdevice_tracker *, gfp_t)
{
	if (dev)
		dev_hold(dev);
}

static inline void netdev_put(struct net_device *dev, netdevice_tracker *)
{
	if (dev)
		dev_put(dev);
}

// Lookups. The dev_get_* forms return a held device (or NULL); the __dev_get_*
// forms take no reference and need RTNL; the _rcu forms need an RCU
// read-side section.
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)

extern struct list_head net_namespace_list;
#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)

// Adds inc to the device's promiscuity count under RTNL, setting or
// clearing IFF_PROMISC as it leaves or reaches zero. 0, or -EOVERFLOW when
// the count would wrap (nothing changes then).
int dev_set_promiscuity(struct net_device *dev, int inc);

// A frame the receive path dropped, in the device's statistics.
static inline void dev_core_stats_rx_dropped_inc(struct net_device *dev)
{
	__atomic_fetch_add(&dev->stats.rx_dropped, 1, __ATOMIC_RELAXED);
}

// Waits until no RCU reader of the receive path can still see an old state.
void synchronize_net(void);

// Queues a frame for transmission on skb->dev and consumes it.
// NET_XMIT_SUCCESS, or NET_XMIT_DROP when the device cannot send.
int dev_queue_xmit(struct sk_buff *skb);
