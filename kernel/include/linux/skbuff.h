// SPDX-License-Identifier: GPL-2.0-or-later
// Socket buffers: a linear head (head/data/tail/end) plus paged fragments,
// with a shared-info block that clones share until skb_cow_head.
#pragma once

#include <atomic>

#include <linux/compiler.h>
#include <linux/gfp.h>
#include <linux/ktime.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <net/dropreason.h>

struct net_device;
struct dst_entry;
struct sock;

#define MAX_SKB_FRAGS 17
#define PAGE_SIZE 4096
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 0
// Buffers are rounded to this so that the shared info behind them is aligned.
#define SKB_DATA_ALIGN(X) (((X) + 7u) & ~7u)

// Checksum state.
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

// Packet types.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4

// GSO types.
enum {
	SKB_GSO_TCPV4 = 1 << 0,
	SKB_GSO_DODGY = 1 << 1,
	SKB_GSO_TCP_ECN = 1 << 2,
	SKB_GSO_TCP_FIXEDID = 1 << 3,
	SKB_GSO_TCPV6 = 1 << 4,
	SKB_GSO_FCOE = 1 << 5,
	SKB_GSO_GRE = 1 << 6,
	SKB_GSO_GRE_CSUM = 1 << 7,
	SKB_GSO_IPXIP4 = 1 << 8,
	SKB_GSO_IPXIP6 = 1 << 9,
	SKB_GSO_UDP_TUNNEL = 1 << 10,
	SKB_GSO_UDP_TUNNEL_CSUM = 1 << 11,
	SKB_GSO_PARTIAL = 1 << 12,
	SKB_GSO_TUNNEL_REMCSUM = 1 << 13,
	SKB_GSO_SCTP = 1 << 14,
	SKB_GSO_ESP = 1 << 15,
	SKB_GSO_UDP = 1 << 16,
	SKB_GSO_UDP_L4 = 1 << 17,
	SKB_GSO_FRAGLIST = 1 << 18,
};

// The clock of skb->tstamp: a receive time is wall-clock time; a delivery
// time (a departure time for the qdisc) may be of another clock.
enum skb_tstamp_type {
	SKB_CLOCK_REALTIME,
	SKB_CLOCK_MONOTONIC,
	SKB_CLOCK_TAI,
	__SKB_CLOCK_MAX = SKB_CLOCK_TAI,
};

struct page {
	std::atomic<int> refcount;
	unsigned char data[PAGE_SIZE];
};

struct skb_frag {
	struct page *page;
	unsigned int offset;
	unsigned int size;
};
typedef struct skb_frag skb_frag_t;

struct skb_shared_info {
	u8 nr_frags;
	unsigned short gso_size;
	unsigned short gso_segs;
	unsigned int gso_type;
	struct sk_buff *frag_list;
	// Descriptors sharing this data (the original and its clones).
	std::atomic<int> dataref;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

// A conntrack entry as frames reference it; entries are kzalloc'd and freed
// with their last reference.
struct nf_conntrack {
	std::atomic<int> use;
};
#define NFCT_INFOMASK 7UL
#define NFCT_PTRMASK ~(NFCT_INFOMASK)

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	struct sock *sk;
	// Time of arrival, or of departure when tstamp_type names its clock.
	ktime_t tstamp;
	char cb[48] __aligned(8);
	unsigned long _skb_refdst;
	unsigned long _nfct;

	unsigned int len;
	unsigned int data_len;
	u16 mac_len;
	u16 hdr_len;

	u16 queue_mapping;
	u8 cloned : 1;
	u8 nohdr : 1;
	u8 pkt_type : 3;
	u8 ignore_df : 1;
	u8 ip_summed : 2;
	u8 encapsulation : 1;
	u8 vlan_present : 1;
	u8 csum_valid : 1;
	u8 l4_hash : 1;
	u8 tstamp_type : 2;
	u8 inner_protocol_type : 1;

	u32 priority;
	int skb_iif;
	u32 hash;
	__be16 vlan_proto;
	u16 vlan_tci;
	u32 mark;

	union {
		__wsum csum;
		struct {
			u16 csum_start;
			u16 csum_offset;
		};
	};

	__be16 inner_protocol;
	u16 inner_transport_header;
	u16 inner_network_header;
	u16 inner_mac_header;
	__be16 protocol;
	u16 transport_header;
	u16 network_header;
	u16 mac_header;

	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	std::atomic<int> users;
};

struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return reinterpret_cast<struct skb_shared_info *>(skb->end);
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->tail;
}
static inline void skb_reset_tail_pointer(struct sk_buff *skb)
{
	skb->tail = skb->data;
}
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset)
{
	skb->tail = skb->data + offset;
}
static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->end;
}
static inline unsigned int skb_end_offset(const struct sk_buff *skb)
{
	return static_cast<unsigned int>(skb->end - skb->head);
}
static inline bool skb_has_frag_list(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->frag_list != nullptr;
}
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

// Data buffer of size bytes (rounded up to SKB_DATA_ALIGN) with head, data
// and tail at its start; no header offsets set yet.
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
// NET_SKB_PAD bytes of headroom reserved, dev set.
struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
// Drop a reference; the last one releases dst, conntrack, data and pages.
// kfree_skb_reason is for a frame dropped, consume_skb for one used up.
void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason);
static inline void kfree_skb(struct sk_buff *skb)
{
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}
void consume_skb(struct sk_buff *skb);
// Frees a chain linked through next.
void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason);
static inline void kfree_skb_list(struct sk_buff *segs)
{
	kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
}

namespace kern {
// The reason of the last frame kfree_skb_reason freed, where the kernel's
// kfree_skb tracepoint would report it.
enum skb_drop_reason skb_last_drop_reason();
} // namespace kern

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	skb->users.fetch_add(1, std::memory_order_relaxed);
	return skb;
}
static inline bool skb_shared(const struct sk_buff *skb)
{
	return skb->users.load(std::memory_order_relaxed) != 1;
}
#define dev_kfree_skb(skb) consume_skb(skb)
#define dev_kfree_skb_any(skb) consume_skb(skb)

// A new descriptor sharing the data buffer and its pages.
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
// A private copy of descriptor and data (linear).
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
// As skb_copy, with the headroom and extra tailroom given.
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
				gfp_t priority);
// Private linear part, pages shared.
struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask);
// Moves the header offsets by off, after the data moved within a new head.
void skb_headers_offset_update(struct sk_buff *skb, int off);
// Makes at least headroom bytes of private header space; 0 or -ENOMEM.
int skb_cow_head(struct sk_buff *skb, unsigned int headroom);
// As skb_cow_head, for writing anywhere in the linear part.
int skb_cow(struct sk_buff *skb, unsigned int headroom);
// Moves the linear part into a private buffer with nhead more bytes of
// headroom and ntail more of tailroom; 0 or -ENOMEM (the frame unchanged).
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
// The frame itself when not shared, else a clone (the reference dropped).
struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri);
// The frame itself when its data is private, else a copy (the original
// freed); NULL when copying fails, the original freed too.
struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri);
// Makes the first write_len bytes linear and private; 0 or -ENOMEM.
int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len);

static inline bool skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && skb_shinfo(skb)->dataref.load(std::memory_order_relaxed) != 1;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	return skb_cloned(skb);
}
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
	return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, pri) : 0;
}
// A private header area and shared info, for a frame whose GSO type or
// headers are about to change.
static inline int skb_header_unclone(struct sk_buff *skb, gfp_t pri)
{
	return skb_header_cloned(skb) ? pskb_expand_head(skb, 0, 0, pri) : 0;
}

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}

static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len != 0;
}

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return static_cast<unsigned int>(skb->data - skb->head);
}

static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

// The kernel BUGs when these run past the buffer; here the bug is reported,
// the frame left as it was and the caller's writes go to a discard area.
// Every frame takes several of them: the checks are inline, the reports not.
void *skb_over_panic(struct sk_buff *skb, unsigned int len);
void *skb_under_panic(struct sk_buff *skb, unsigned int len);
void *skb_pull_panic(struct sk_buff *skb, unsigned int len);

static inline void *skb_put(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(skb_is_nonlinear(skb) || len > static_cast<unsigned int>(skb->end - skb->tail)))
		return skb_over_panic(skb, len);
	unsigned char *tmp = skb->tail;
	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
	return skb_put(skb, len);
}
void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len);
void *skb_put_zero(struct sk_buff *skb, unsigned int len);

static inline void *skb_push(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb_headroom(skb)))
		return skb_under_panic(skb, len);
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
static inline void *__skb_push(struct sk_buff *skb, unsigned int len)
{
	return skb_push(skb, len);
}

static inline void *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb_headlen(skb)))
		return skb_pull_panic(skb, len);
	skb->len -= len;
	return skb->data += len;
}
static inline void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	return __skb_pull(skb, len);
}
// As skb_pull, also pulling from the fragments; NULL if len > skb->len.
void *pskb_pull(struct sk_buff *skb, unsigned int len);
// Pulls and keeps a CHECKSUM_COMPLETE sum right.
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len);
void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len);
void skb_reserve_panic(struct sk_buff *skb, int len);
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	if (unlikely((len > 0 && len > skb->end - skb->tail) || (len < 0 && -len > skb->data - skb->head))) {
		skb_reserve_panic(skb, len);
		return;
	}
	skb->data += len;
	skb->tail += len;
}
void skb_trim(struct sk_buff *skb, unsigned int len);
int pskb_trim(struct sk_buff *skb, unsigned int len);
// Trims; a CHECKSUM_COMPLETE sum no longer matches and becomes NONE.
int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len);

// Moves delta bytes from the fragments to the tail; the new tail or NULL.
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
// True when at least len bytes are linear at data, pulling them from the
// fragments if needed.
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (len > skb->len)
		return false;
	return __pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))) != nullptr;
}
// Makes the whole frame linear; 0 or -ENOMEM.
int skb_linearize(struct sk_buff *skb);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer);

// Paged data: adds a fragment of a fresh page holding a copy of data.
int skb_add_data_frag(struct sk_buff *skb, const void *data, unsigned int len, gfp_t gfp);
void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size);
struct page *alloc_page(gfp_t gfp);
void put_page(struct page *page);
void get_page(struct page *page);
static inline unsigned char *skb_frag_address(const skb_frag_t *frag)
{
	return frag->page->data + frag->offset;
}
static inline unsigned int skb_frag_size(const skb_frag_t *frag)
{
	return frag->size;
}
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size)
{
	frag->size = size;
}
static inline unsigned int skb_frag_off(const skb_frag_t *frag)
{
	return frag->offset;
}
static inline struct page *skb_frag_page(const skb_frag_t *frag)
{
	return frag->page;
}

// Header offsets, relative to head.
static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
static inline bool skb_mac_header_was_set(const struct sk_buff *skb)
{
	return skb->mac_header != static_cast<u16>(~0U);
}
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
	return skb->transport_header != static_cast<u16>(~0U);
}
static inline u32 skb_mac_header_len(const struct sk_buff *skb)
{
	return static_cast<u32>(skb->network_header - skb->mac_header);
}
static inline u32 skb_network_header_len(const struct sk_buff *skb)
{
	return static_cast<u32>(skb->transport_header - skb->network_header);
}
static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	skb->mac_header = static_cast<u16>(skb->data - skb->head);
}
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
	skb_reset_mac_header(skb);
	skb->mac_header = static_cast<u16>(skb->mac_header + offset);
}
static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = static_cast<u16>(skb->data - skb->head);
}
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb_reset_network_header(skb);
	skb->network_header = static_cast<u16>(skb->network_header + offset);
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = static_cast<u16>(skb->data - skb->head);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb_reset_transport_header(skb);
	skb->transport_header = static_cast<u16>(skb->transport_header + offset);
}
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
	skb->inner_mac_header = skb->mac_header;
	skb->inner_network_header = skb->network_header;
	skb->inner_transport_header = skb->transport_header;
}
// The headers of the packet inside a tunnel, once skb->encapsulation is set.
static inline unsigned char *skb_inner_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_mac_header;
}
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_network_header;
}
static inline unsigned char *skb_inner_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_transport_header;
}
static inline int skb_inner_mac_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_inner_mac_header(skb) - skb->data);
}
static inline int skb_inner_network_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_inner_network_header(skb) - skb->data);
}
static inline int skb_inner_transport_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_inner_transport_header(skb) - skb->data);
}
static inline int skb_mac_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_mac_header(skb) - skb->data);
}
static inline int skb_network_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_network_header(skb) - skb->data);
}
static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_transport_header(skb) - skb->data);
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
}

static inline void skb_clear_hash(struct sk_buff *skb)
{
	skb->hash = 0;
	skb->l4_hash = 0;
}

// Timestamps. A forwarder clears a receive time, which the egress qdisc
// would read as a departure time, and keeps a delivery time.
static inline void skb_clear_tstamp(struct sk_buff *skb)
{
	if (skb->tstamp_type)
		return;
	skb->tstamp = 0;
}

// What a tunnel carries: an Ethernet frame of that EtherType (ETH_P_TEB
// for a whole frame), or a packet of that IP protocol.
#define ENCAP_TYPE_ETHER 0
#define ENCAP_TYPE_IPPROTO 1
static inline void skb_set_inner_protocol(struct sk_buff *skb, __be16 protocol)
{
	skb->inner_protocol = protocol;
	skb->inner_protocol_type = ENCAP_TYPE_ETHER;
}

static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb->csum_start) - static_cast<int>(skb_headroom(skb));
}

// GSO.
static inline bool skb_is_gso(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size != 0;
}
void skb_gso_reset(struct sk_buff *skb);

// Clears what must not follow a frame into another path or namespace.
void skb_scrub_packet(struct sk_buff *skb, bool xnet);

// Route reference carried by the frame; skb_dst_set takes over the
// caller's reference.
static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return reinterpret_cast<struct dst_entry *>(skb->_skb_refdst);
}
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = reinterpret_cast<unsigned long>(dst);
}
void dst_release(struct dst_entry *dst);
static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (!skb->_skb_refdst)
		return;
	dst_release(skb_dst(skb));
	skb->_skb_refdst = 0;
}

// Connection tracking reference.
static inline struct nf_conntrack *skb_nfct(const struct sk_buff *skb)
{
	return reinterpret_cast<struct nf_conntrack *>(skb->_nfct & NFCT_PTRMASK);
}
void nf_conntrack_get(struct nf_conntrack *nfct);
void nf_conntrack_put(struct nf_conntrack *nfct);
static inline void nf_reset_ct(struct sk_buff *skb)
{
	if (!skb->_nfct)
		return;
	nf_conntrack_put(skb_nfct(skb));
	skb->_nfct = 0;
}
void skb_orphan(struct sk_buff *skb);

// Queues: a circular list through next/prev with the head as its anchor.
// The __ forms leave locking to the caller, the others take list->lock.
void skb_queue_head_init(struct sk_buff_head *list);
void __skb_queue_head_init(struct sk_buff_head *list);
void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *__skb_dequeue(struct sk_buff_head *list);
struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list);
void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void __skb_queue_purge(struct sk_buff_head *list);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
static inline u32 skb_queue_len(const struct sk_buff_head *list)
{
	return list->qlen;
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == reinterpret_cast<const struct sk_buff *>(list);
}
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == reinterpret_cast<const struct sk_buff *>(list);
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}
#define skb_queue_walk(queue, skb)                                                   \
	for (skb = (queue)->next; skb != reinterpret_cast<struct sk_buff *>(queue); \
	     skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                             \
	for (skb = (queue)->next, tmp = skb->next;                                       \
	     skb != reinterpret_cast<struct sk_buff *>(queue); skb = tmp, tmp = skb->next)

// Ones-complement partial sum of len bytes from offset (linear, paged and
// frag_list data), added to csum.
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
