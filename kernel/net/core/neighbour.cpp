// SPDX-License-Identifier: GPL-2.0-or-later
// The neighbour table: entries per (device, IPv4 address), found under a
// short lock and used without a reference inside RCU read-side sections.
// The table's own reference is dropped only a grace period after an entry
// is unlinked, so such readers never see it freed.
#include "kernel/fault.h"
#include <net/neighbour.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel/accounting.h"
#include <asm/byteorder.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <net/ip.h>
#include <linux/jiffies.h>
#include "kernel/platform.h"
#include <net/route.h>
#include <linux/slab.h>

// Keeps the map from device and address to neighbour entries and sends frames through them. A new
// entry starts with neigh_resolve_output, which queues frames until neigh_machine_update delivers
// an address and a state; that call then sends the queue through the entry's output pointer.
// tbl_lock guards the map, while each entry's own lock guards its address, queue, state changes
// and cached header; no path holds both at once. neigh_ifdown ends an entry's life in fixed steps:
// unlink it, mark it dead, wait for readers, then drop the table's reference.
struct neigh_table arp_tbl = {AF_INET, 4};

namespace {

struct Key {
	const struct net_device *dev;
	__be32 addr;
	bool operator==(const Key &) const = default;
};

struct KeyHash {
	size_t operator()(const Key &k) const
	{
		return std::hash<const void *>()(k.dev) ^ (static_cast<size_t>((__force u32)k.addr) * 0x9E3779B1u);
	}
};

std::mutex tbl_lock;
std::unordered_map<Key, struct neighbour *, KeyHash> entries;

// Runs when the last reference goes. Queued frames are freed at once, but the entry's memory waits
// for a grace period, because a reader without a reference may still be looking at it.
void neigh_destroy(struct neighbour *n)
{
	__skb_queue_purge(&n->arp_queue);
	kfree_rcu(n, rcu);
}

// The table's reference, or the last one of a caller: not counted.
void neigh_put_uncounted(struct neighbour *n)
{
	if (atomic_dec_and_test(&n->refcnt.refs))
		neigh_destroy(n);
}

// The entry comes back with one reference that is not accounted. __neigh_create gives it to the
// table; neigh_alloc accounts for it and gives it to its caller. The zeroed memory leaves hh_len
// at 0, meaning no cached header yet.
struct neighbour *neigh_new(struct net_device *dev, __be32 addr)
{
	auto *n = static_cast<struct neighbour *>(kzalloc(sizeof(struct neighbour), GFP_ATOMIC));
	if (!n)
		return nullptr;
	n->dev = dev;
	n->primary_key = addr;
	n->output = neigh_resolve_output;
	spin_lock_init(&n->lock);
	skb_queue_head_init(&n->arp_queue);
	n->updated = n->used = jiffies;
	// Such devices need no resolution. NUD_NOARP is one of the NUD_CONNECTED states, so
	// neigh_event_send lets their frames pass at once. dev may be null when the call comes from
	// neigh_alloc.
	if (dev && (dev->flags & (IFF_NOARP | IFF_LOOPBACK))) {
		n->nud_state = NUD_NOARP;
		std::memcpy(n->ha, dev->dev_addr, ETH_ALEN);
	}
	atomic_set(&n->refcnt.refs, 1);
	return n;
}

// The header as two words, stored and loaded whole so that a reader racing
// with a writer sees old or new words and retries on the sequence.
u64 *hh_words(struct neighbour *n)
{
	return reinterpret_cast<u64 *>(n->hh.hh_data);
}

// Called with n->lock held.
void hh_init(struct neighbour *n)
{
	// The 14-byte Ethernet header sits at the front of 16 zeroed bytes, so it fills two words and
	// the last two bytes are padding.
	unsigned char data[16] = {};
	auto *eth = reinterpret_cast<struct ethhdr *>(data);
	std::memcpy(eth->h_dest, n->ha, ETH_ALEN);
	std::memcpy(eth->h_source, n->dev->dev_addr, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IP);
	u64 words[2];
	std::memcpy(words, data, sizeof(words));

	// The sequence is odd while the words change, for example 4, then 5, then 6 when done. Relaxed
	// increments are enough because n->lock admits one writer; the fences keep the word stores
	// between them.
	n->hh.hh_seq.fetch_add(1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_release);
	__atomic_store_n(&hh_words(n)[0], words[0], __ATOMIC_RELAXED);
	__atomic_store_n(&hh_words(n)[1], words[1], __ATOMIC_RELAXED);
	std::atomic_thread_fence(std::memory_order_release);
	n->hh.hh_seq.fetch_add(1, std::memory_order_relaxed);
	WRITE_ONCE(n->hh.hh_len, ETH_HLEN);
}

void hh_copy(struct neighbour *n, unsigned char *to)
{
	u64 words[2];
	unsigned int seq;

	do {
		// An odd count means a write is under way. A copy counts only if the sequence is the same
		// before and after it: a reader that started at 4 and ends at 6 starts over.
		while ((seq = n->hh.hh_seq.load(std::memory_order_acquire)) & 1)
			cpu_relax();
		words[0] = __atomic_load_n(&hh_words(n)[0], __ATOMIC_RELAXED);
		words[1] = __atomic_load_n(&hh_words(n)[1], __ATOMIC_RELAXED);
		// Keeps the second look at the sequence from moving ahead of the word loads, which would
		// let a torn copy pass.
		std::atomic_thread_fence(std::memory_order_acquire);
	} while (n->hh.hh_seq.load(std::memory_order_relaxed) != seq);
	std::memcpy(to, words, ETH_HLEN);
}

// Room for a link-layer header, and data at the network header.
bool make_room(struct sk_buff *skb)
{
	// An all-ones network_header means it was never set; data then stays where it is.
	if (skb->network_header != static_cast<u16>(~0U) && skb_network_offset(skb) > 0)
		__skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	if (skb_headroom(skb) < ETH_HLEN) {
		kern::report_bug("neighbour output: no headroom for the link-layer header");
		return false;
	}
	return true;
}

// Whether the frame can go now (0); otherwise it was queued or freed (1).
// *solicit tells the caller to start resolution, outside the lock.
int neigh_event_send(struct neighbour *n, struct sk_buff *skb, bool *solicit)
{
	*solicit = false;
	// A usable entry costs no lock. The state is tested again under the lock, since an update may
	// come in between.
	if (READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		return 0;
	spin_lock_bh(&n->lock);
	int rc = 0;
	struct sk_buff *drop = nullptr;
	if (n->dead) {
		drop = skb;
		rc = 1;
	} else if (n->nud_state & NUD_STALE) {
		// Sent with the old address; no probing here, the machine tells.
		WRITE_ONCE(n->nud_state, NUD_DELAY);
	} else if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) {
		// Only the frame that moves the entry to NUD_INCOMPLETE asks for a solicitation; later
		// ones find that state and just join the queue.
		if (n->nud_state != NUD_INCOMPLETE) {
			WRITE_ONCE(n->nud_state, NUD_INCOMPLETE);
			n->updated = jiffies;
			*solicit = true;
		}
		// A full queue gives up its oldest frame for the new one.
		if (skb_queue_len(&n->arp_queue) >= NEIGH_UNRES_QLEN)
			drop = __skb_dequeue(&n->arp_queue);
		__skb_queue_tail(&n->arp_queue, skb);
		rc = 1;
	}
	spin_unlock_bh(&n->lock);
	kfree_skb(drop);
	return rc;
}

} // namespace

void neigh_hold(struct neighbour *n)
{
	atomic_inc(&n->refcnt.refs);
	kern::acct_get(kern::Kind::neigh_ref);
}

// For readers that found an entry without a reference. Once the count has reached zero the entry
// is being destroyed, so the attempt fails and nothing is accounted.
bool refcount_inc_not_zero(struct neigh_refcount *r)
{
	if (!atomic_inc_not_zero(&r->refs))
		return false;
	kern::acct_get(kern::Kind::neigh_ref);
	return true;
}

void neigh_release(struct neighbour *n)
{
	kern::acct_put(kern::Kind::neigh_ref);
	neigh_put_uncounted(n);
}

struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
	std::lock_guard g(tbl_lock);
	auto it = entries.find({dev, (__force __be32)key});
	return it == entries.end() ? nullptr : it->second;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	if (tbl != &arp_tbl)
		return nullptr;
	__be32 key;
	std::memcpy(&key, pkey, sizeof(key));
	std::lock_guard g(tbl_lock);
	auto it = entries.find({dev, key});
	if (it == entries.end())
		return nullptr;
	// Taken while tbl_lock is held, so neigh_ifdown cannot unlink the entry and drop the table's
	// reference first.
	neigh_hold(it->second);
	return it->second;
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey,
				 struct net_device *dev, bool want_ref)
{
	if (tbl != &arp_tbl || !dev)
		return static_cast<struct neighbour *>(ERR_PTR(-EINVAL));
	if (kern::should_fail_op("neigh_create"))
		return static_cast<struct neighbour *>(ERR_PTR(-ENOBUFS));
	__be32 key;
	std::memcpy(&key, pkey, sizeof(key));
	struct neighbour *n = neigh_new(dev, key);
	if (!n)
		return static_cast<struct neighbour *>(ERR_PTR(-ENOBUFS));
	std::unique_lock lk(tbl_lock);
	// Checked under the lock that neigh_ifdown takes after the state changes.
	if (READ_ONCE(dev->reg_state) != NETREG_REGISTERED) {
		lk.unlock();
		neigh_put_uncounted(n);
		return static_cast<struct neighbour *>(ERR_PTR(-EINVAL));
	}
	// The new entry was allocated before the lock was taken, so another thread may have added the
	// same key. try_emplace then keeps the existing entry, and the new one is dropped after
	// unlocking.
	auto [it, inserted] = entries.try_emplace(Key{dev, key}, n);
	struct neighbour *found = it->second;
	if (want_ref)
		neigh_hold(found);
	lk.unlock();
	if (!inserted)
		neigh_put_uncounted(n);
	return found;
}

int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb)
{
	bool solicit;
	if (neigh_event_send(n, skb, &solicit)) {
		if (solicit)
			if (host::Host *h = kern::current_host())
				h->neigh_solicit(n->dev->ifindex, (__force u32)n->primary_key);
		return 0;
	}
	if (!make_room(skb)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	auto *eth = static_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
	spin_lock_bh(&n->lock);
	// The cached header is built once, on the first frame sent in a connected state, and under
	// n->lock as hh_init requires.
	if (!n->hh.hh_len && (n->nud_state & NUD_CONNECTED))
		hh_init(n);
	std::memcpy(eth->h_dest, n->ha, ETH_ALEN);
	spin_unlock_bh(&n->lock);
	std::memcpy(eth->h_source, n->dev->dev_addr, ETH_ALEN);
	eth->h_proto = skb->protocol;
	skb_reset_mac_header(skb);
	return dev_queue_xmit(skb);
}

// Takes the place of an entry's output in neigh_ifdown, for senders that still hold the entry. It
// consumes the frame like the other outputs.
int neigh_blackhole(struct neighbour *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

// Uses the cached header without testing hh_len, so the caller must have seen it nonzero.
int neigh_hh_output(struct neighbour *n, struct sk_buff *skb)
{
	if (!make_room(skb)) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	auto *eth = static_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
	hh_copy(n, reinterpret_cast<unsigned char *>(eth));
	// The device's address as it is now, should it have changed.
	std::memcpy(eth->h_source, n->dev->dev_addr, ETH_ALEN);
	skb_reset_mac_header(skb);
	return dev_queue_xmit(skb);
}

struct neighbour *ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb, bool *is_v6gw)
{
	(void)is_v6gw;
	struct net_device *dev = rt->dst.dev;
	// With an IPv4 gateway the next hop is the gateway; otherwise it is the packet's own
	// destination.
	__be32 addr = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : __be32(ip_hdr(skb)->daddr);
	struct neighbour *n = __ipv4_neigh_lookup_noref(dev, (__force u32)addr);
	if (!n)
		n = __neigh_create(&arp_tbl, &addr, dev, false);
	return n;
}

namespace kern {

struct neighbour *neigh_alloc(struct net_device *dev, __be32 addr)
{
	struct neighbour *n = neigh_new(dev, addr);
	if (n)
		acct_get(Kind::neigh_ref);
	return n;
}

int neigh_machine_update(struct net_device *dev, __be32 addr, const u8 *lladdr, u8 state)
{
	struct neighbour *n;
	// Only a valid state may create an entry; any other state for an unknown address returns
	// -ENOENT.
	if (state & NUD_VALID) {
		n = __neigh_create(&arp_tbl, &addr, dev, true);
		if (IS_ERR(n))
			return static_cast<int>(PTR_ERR(n));
	} else {
		n = neigh_lookup(&arp_tbl, &addr, dev);
		if (!n)
			return -ENOENT;
	}

	struct sk_buff_head pending;
	__skb_queue_head_init(&pending);
	spin_lock_bh(&n->lock);
	if (lladdr && std::memcmp(n->ha, lladdr, ETH_ALEN) != 0) {
		std::memcpy(n->ha, lladdr, ETH_ALEN);
		if (n->hh.hh_len)
			hh_init(n);
	}
	if (!(state & NUD_CONNECTED))
		WRITE_ONCE(n->hh.hh_len, 0u);
	WRITE_ONCE(n->nud_state, state);
	n->updated = jiffies;
	// Frames move to a private list and go out after unlocking, because neigh_resolve_output takes
	// n->lock itself. Their order is kept.
	if (state & (NUD_VALID | NUD_FAILED))
		while (struct sk_buff *skb = __skb_dequeue(&n->arp_queue))
			__skb_queue_tail(&pending, skb);
	spin_unlock_bh(&n->lock);

	while (struct sk_buff *skb = __skb_dequeue(&pending)) {
		if (state & NUD_VALID)
			READ_ONCE(n->output)(n, skb);
		else
			kfree_skb(skb);
	}
	neigh_release(n);
	return 0;
}

void neigh_ifdown(struct net_device *dev)
{
	std::vector<struct neighbour *> gone;
	{
		std::lock_guard g(tbl_lock);
		for (auto it = entries.begin(); it != entries.end();) {
			// A null dev matches every entry and so empties the table.
			if (dev && it->first.dev != dev) {
				++it;
				continue;
			}
			gone.push_back(it->second);
			it = entries.erase(it);
		}
	}
	if (gone.empty())
		return;
	for (struct neighbour *n : gone) {
		spin_lock_bh(&n->lock);
		// A sender may have loaded the old output already; it then finds NUD_NONE, takes the lock
		// and sees dead, so nothing is queued after the purge.
		n->dead = 1;
		WRITE_ONCE(n->output, &neigh_blackhole);
		WRITE_ONCE(n->hh.hh_len, 0u);
		WRITE_ONCE(n->nud_state, NUD_NONE);
		__skb_queue_purge(&n->arp_queue);
		spin_unlock_bh(&n->lock);
	}
	// Readers that found an entry without a reference are done with it.
	synchronize_rcu();
	for (struct neighbour *n : gone)
		neigh_put_uncounted(n);
}

unsigned int neigh_entry_count()
{
	std::lock_guard g(tbl_lock);
	return static_cast<unsigned int>(entries.size());
}

} // namespace kern
