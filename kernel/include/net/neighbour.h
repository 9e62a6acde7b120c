// SPDX-License-Identifier: GPL-2.0-or-later
// Neighbours: the link-layer next hops of IPv4 routes, per device, with
// counted references, resolution states, a cached link-layer header and a
// short queue of frames waiting for resolution.
#pragma once

#include <atomic>

#include <linux/atomic.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct net_device;

// nud_state
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

// Frames kept while a neighbour resolves; the oldest goes first.
#define NEIGH_UNRES_QLEN 3

// A prepared link-layer header; hh_len is 0 until it is built. Writers
// hold the neighbour's lock; readers copy it under the sequence count, as
// every transmitting CPU reads it.
struct hh_cache {
	unsigned int hh_len;
	std::atomic<unsigned int> hh_seq;
	alignas(8) unsigned char hh_data[16];
};

// A neighbour's reference count: the counted kind of refcount_t, so that a
// reference taken with refcount_inc_not_zero is accounted as neigh_hold's.
struct neigh_refcount {
	atomic_t refs;
};

struct neighbour {
	struct neigh_refcount refcnt;
	// Every transmitting CPU takes and drops references; what follows is
	// read-mostly and stays off the reference count's cache line.
	char refcnt_pad[64 - sizeof(atomic_t)];
	struct net_device *dev;
	__be32 primary_key;
	u8 nud_state;
	// Unlinked from its table: output drops frames.
	u8 dead;
	unsigned char ha[MAX_ADDR_LEN];
	// Guards the state, ha, hh and the queue.
	spinlock_t lock;
	struct hh_cache hh;
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	struct sk_buff_head arp_queue;
	unsigned long updated;
	unsigned long used;
	// Freed one grace period after the last reference, as readers under RCU
	// may hold it without one.
	struct rcu_head rcu;
};

// The one table here: IPv4 over Ethernet (ARP), keys of 4 bytes.
struct neigh_table {
	int family;
	unsigned int key_len;
};
extern struct neigh_table arp_tbl;

// Counted references (Kind::neigh_ref). The table's own reference on its
// entries is not counted; an entry goes with its last reference.
void neigh_hold(struct neighbour *n);
void neigh_release(struct neighbour *n);
// A reference on an entry found under RCU, which may be losing its last one
// meanwhile: false when it already has.
bool refcount_inc_not_zero(struct neigh_refcount *r);

// The entry for key on dev, or NULL; no reference: the caller is in an RCU
// read-side section and takes one with neigh_hold to keep it.
struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key);
// The entry for *pkey on dev, created (NUD_NONE, NUD_NOARP on IFF_NOARP
// devices) when there is none; with a counted reference when want_ref,
// else none (RCU as above). ERR_PTR(-ENOBUFS) when it cannot be allocated,
// -EINVAL when the device is not registered or the table is not arp_tbl.
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey,
				 struct net_device *dev, bool want_ref);
// The entry with a counted reference, or NULL.
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);

// The output of a live entry: sends at once when the state allows
// (connected, or stale/delay/probe), building the Ethernet header from ha,
// the device's address and skb->protocol; otherwise queues the frame and,
// from NUD_NONE or NUD_FAILED, starts resolution (the machine is asked and
// answers now or later). Queued and dropped frames give 0, as sent ones
// give dev_queue_xmit's result; a frame without room for the header is
// dropped with -EINVAL.
int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb);
// The output of an entry whose device went away: frees the frame, -ENETDOWN.
int neigh_blackhole(struct neighbour *n, struct sk_buff *skb);

// Prepends the cached header (destination ha, source the device address,
// type IPv4) and transmits; a frame without headroom for it is a bug and
// is dropped with NET_XMIT_DROP.
int neigh_hh_output(struct neighbour *n, struct sk_buff *skb);

static inline int neigh_output(struct neighbour *n, struct sk_buff *skb, bool skip_cache)
{
	if (!skip_cache && (READ_ONCE(n->nud_state) & NUD_CONNECTED) && READ_ONCE(n->hh.hh_len))
		return neigh_hh_output(n, skb);
	return READ_ONCE(n->output)(n, skb);
}

namespace kern {

// A neighbour outside any table with one counted reference, owned by the
// caller.
struct neighbour *neigh_alloc(struct net_device *dev, __be32 addr);

// Machine face: what resolution found out. lladdr (6 bytes) may be null to
// keep the old one. A connected or stale state sends the queued frames,
// NUD_FAILED frees them, NUD_INCOMPLETE makes new frames wait. The entry is
// created when state is valid and there is none; otherwise only existing
// entries change. 0, -ENOENT (no entry to change) or -ENOBUFS.
int neigh_machine_update(struct net_device *dev, __be32 addr, const u8 *lladdr, u8 state);
// Drops every entry of a device (all devices when dev is null): unlinked,
// queued frames freed, the table's references released after a grace
// period; entries still referenced stay until released and drop what they
// are given. Process context.
void neigh_ifdown(struct net_device *dev);
// Entries in the tables.
unsigned int neigh_entry_count();

} // namespace kern
