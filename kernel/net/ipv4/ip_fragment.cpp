// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 reassembly: a queue per (namespace, source, destination,
// identification, protocol, user) holding its fragments in offset order,
// expiring IP_FRAG_TIME seconds after its first fragment, and bounded by
// the memory of all queues of the namespace.
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <linux/errno.h>
#include "kernel/net/ipv4/inet_private.h"
#include <net/ip.h>
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/timer.h>

namespace {

struct QueueKey {
	__be32 saddr;
	__be32 daddr;
	__be16 id;
	u8 protocol;
	u32 user;
	bool operator==(const QueueKey &) const = default;
	// Any fixed order serves the map; addresses have none of their own.
	bool operator<(const QueueKey &o) const { return raw() < o.raw(); }
	std::tuple<u32, u32, u16, u8, u32> raw() const
	{
		return {(__force u32)saddr, (__force u32)daddr, (__force u16)id, protocol, user};
	}
};

struct ipq {
	struct net *net;
	QueueKey key;
	struct timer_list timer;
	// The table's and the timer's; changed under frag_lock.
	int refcnt;
	bool complete;
	bool first_in;
	bool last_in;
	// Payload length once the last fragment is known, else the furthest end.
	unsigned int len;
	// Payload bytes received.
	unsigned int meat;
	long mem;
	// Fragments in offset order, linked through next.
	struct sk_buff *fragments;
};

// Where a queued fragment's payload lies, in its control buffer.
struct FragCb {
	unsigned int offset;
	unsigned int end;
	// From skb->data: the IPv4 header and the payload.
	unsigned int hdr_off;
	unsigned int data_off;
};

FragCb *frag_cb(struct sk_buff *skb)
{
	static_assert(sizeof(FragCb) <= sizeof(skb->cb));
	return reinterpret_cast<FragCb *>(skb->cb);
}

struct FragDir {
	std::map<QueueKey, ipq *> queues;
	long mem = 0;
};

std::mutex frag_lock;
std::map<const struct net *, FragDir> dirs;

void ipq_put(ipq *q)
{
	if (--q->refcnt == 0)
		kfree(q);
}

// Unlinks a queue and hands its fragments to the caller, who frees them
// outside the lock. Called with frag_lock held.
struct sk_buff *ipq_kill(ipq *q)
{
	if (q->complete)
		return nullptr;
	q->complete = true;
	FragDir &dir = dirs[q->net];
	dir.queues.erase(q->key);
	dir.mem -= q->mem;
	if (del_timer(&q->timer))
		ipq_put(q);
	struct sk_buff *frags = q->fragments;
	q->fragments = nullptr;
	ipq_put(q);
	return frags;
}

void ipq_expire(struct timer_list *t)
{
	ipq *q = from_timer(q, t, timer);
	struct sk_buff *frags;
	{
		std::lock_guard g(frag_lock);
		frags = ipq_kill(q);
		ipq_put(q);
	}
	kfree_skb_list(frags);
}

ipq *ipq_create(struct net *net, const QueueKey &key)
{
	auto *q = static_cast<ipq *>(kzalloc(sizeof(ipq), GFP_ATOMIC));
	if (!q)
		return nullptr;
	q->net = net;
	q->key = key;
	q->refcnt = 2;
	q->mem = sizeof(ipq);
	timer_setup(&q->timer, ipq_expire, 0);
	mod_timer(&q->timer, jiffies + IP_FRAG_TIME * HZ);
	return q;
}

// The datagram from the fragments, into skb (one of them); 0 or -ENOMEM.
int ip_frag_reasm(struct sk_buff *frags, struct sk_buff *skb, unsigned int len)
{
	const FragCb *head = frag_cb(frags);
	unsigned char first[4];
	if (skb_copy_bits(frags, static_cast<int>(head->hdr_off), first, 1))
		return -EINVAL;
	unsigned int ihl = (first[0] & 0x0f) * 4u;
	std::vector<unsigned char> buf(ihl + len);
	if (skb_copy_bits(frags, static_cast<int>(head->hdr_off), buf.data(), static_cast<int>(ihl)))
		return -EINVAL;
	for (struct sk_buff *f = frags; f; f = f->next) {
		const FragCb *cb = frag_cb(f);
		if (skb_copy_bits(f, static_cast<int>(cb->data_off), buf.data() + ihl + cb->offset,
				  static_cast<int>(cb->end - cb->offset)))
			return -EINVAL;
	}

	if (pskb_trim(skb, 0))
		return -ENOMEM;
	int tailroom = skb_tailroom(skb);
	int ntail = static_cast<int>(buf.size()) > tailroom ? static_cast<int>(buf.size()) - tailroom : 0;
	if ((ntail || skb_cloned(skb)) && pskb_expand_head(skb, 0, ntail, GFP_ATOMIC))
		return -ENOMEM;
	skb_put_data(skb, buf.data(), static_cast<unsigned int>(buf.size()));
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	skb_set_transport_header(skb, static_cast<int>(ihl));

	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons(static_cast<u16>(buf.size()));
	iph->frag_off = 0;
	ip_send_check(iph);
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

} // namespace

int ip_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	skb_orphan(skb);
	int noff = skb_network_offset(skb);
	if (skb->network_header == static_cast<u16>(~0U) || noff < 0 ||
	    !pskb_may_pull(skb, static_cast<unsigned>(noff) + sizeof(struct iphdr)) ||
	    ip_hdr(skb)->ihl < 5 || !pskb_may_pull(skb, static_cast<unsigned>(noff) + ip_hdrlen(skb))) {
		kfree_skb(skb);
		return -EINVAL;
	}
	const struct iphdr *iph = ip_hdr(skb);
	unsigned int ihl = iph->ihl * 4u;
	u16 field = ntohs(iph->frag_off);
	unsigned int offset = (field & IP_OFFSET) * 8u;
	bool more = field & IP_MF;
	if (skb->len < static_cast<unsigned>(noff) + ihl) {
		kfree_skb(skb);
		return -EINVAL;
	}
	unsigned int end = offset + skb->len - static_cast<unsigned>(noff) - ihl;
	QueueKey key{iph->saddr, iph->daddr, iph->id, iph->protocol, user};

	struct sk_buff *drop_list = nullptr;
	int err;
	std::unique_lock lk(frag_lock);
	FragDir &dir = dirs[net];
	ipq *q;
	if (dir.mem > IPFRAG_HIGH_THRESH) {
		err = -ENOMEM;
		goto drop;
	}
	if (auto it = dir.queues.find(key); it != dir.queues.end()) {
		q = it->second;
	} else {
		q = ipq_create(net, key);
		if (!q) {
			err = -ENOMEM;
			goto drop;
		}
		dir.queues.emplace(key, q);
		dir.mem += q->mem;
	}

	err = -EINVAL;
	if (!more) {
		// The last fragment fixes the length; nothing may lie beyond it.
		if (end < q->len || (q->last_in && end != q->len))
			goto discard_qp;
		q->last_in = true;
		q->len = end;
	} else {
		end &= ~7u;
		if (end > q->len) {
			if (q->last_in)
				goto discard_qp;
			q->len = end;
		}
	}
	if (end <= offset || ihl + end > IP_MAX_MTU)
		goto discard_qp;

	{
		struct sk_buff **pos = &q->fragments;
		for (struct sk_buff *f = q->fragments; f; f = f->next) {
			const FragCb *cb = frag_cb(f);
			if (offset < cb->end && end > cb->offset) {
				// A repeat of data already held is harmless; any other
				// overlap condemns the datagram.
				if (offset >= cb->offset && end <= cb->end)
					goto drop;
				goto discard_qp;
			}
			if (cb->offset < offset)
				pos = &f->next;
		}
		*frag_cb(skb) = {offset, end, static_cast<unsigned>(noff), static_cast<unsigned>(noff) + ihl};
		skb->next = *pos;
		*pos = skb;
	}
	q->meat += end - offset;
	q->mem += skb->truesize;
	dir.mem += skb->truesize;
	if (offset == 0)
		q->first_in = true;

	if (q->first_in && q->last_in && q->meat == q->len) {
		unsigned int len = q->len;
		struct sk_buff *frags = ipq_kill(q);
		lk.unlock();
		err = ip_frag_reasm(frags, skb, len);
		for (struct sk_buff *f = frags; f;) {
			struct sk_buff *next = f->next;
			f->next = nullptr;
			if (f != skb)
				kfree_skb(f);
			f = next;
		}
		if (err) {
			kfree_skb(skb);
			return err;
		}
		return 0;
	}
	skb_dst_drop(skb);
	skb->dev = nullptr;
	return -EINPROGRESS;

discard_qp:
	drop_list = ipq_kill(q);
drop:
	lk.unlock();
	kfree_skb_list(drop_list);
	kfree_skb(skb);
	return err;
}

namespace kern {

void ipfrag_net_exit(struct net *net)
{
	std::vector<struct sk_buff *> drop;
	{
		std::lock_guard g(frag_lock);
		auto it = dirs.find(net);
		if (it == dirs.end())
			return;
		while (!it->second.queues.empty())
			drop.push_back(ipq_kill(it->second.queues.begin()->second));
		dirs.erase(it);
	}
	for (struct sk_buff *l : drop)
		kfree_skb_list(l);
}

void ipfrag_reset()
{
	std::vector<const struct net *> nets;
	{
		std::lock_guard g(frag_lock);
		for (auto &[net, dir] : dirs)
			nets.push_back(net);
	}
	for (const struct net *net : nets)
		ipfrag_net_exit(const_cast<struct net *>(net));
}

unsigned int ipfrag_queue_count(struct net *net)
{
	std::lock_guard g(frag_lock);
	auto it = dirs.find(net);
	return it == dirs.end() ? 0 : static_cast<unsigned int>(it->second.queues.size());
}

long ipfrag_mem(struct net *net)
{
	std::lock_guard g(frag_lock);
	auto it = dirs.find(net);
	return it == dirs.end() ? 0 : it->second.mem;
}

} // namespace kern
