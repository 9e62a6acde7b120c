// Socket buffers: a linear head (head/data/tail/end) plus paged fragments,
// with a shared-info block that clones share until skb_cow_head.
#pragma once

#include <atomic>

#include "kernel/compiler.h"
#include "kernel/gfp.h"
#include "kernel/types.h"

struct net_device;
struct dst_entry;
struct sock;

// Length of frags[] in the shared info, so fragment indices run from 0 to 16.
#define MAX_SKB_FRAGS 17
#define PAGE_SIZE 4096
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 0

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
	// One bit each, so that gso_type can combine them: SKB_GSO_TCPV4 with SKB_GSO_TCP_ECN is 1 | 4
	// = 5.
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

struct page {
	std::atomic<int> refcount;
	unsigned char data[PAGE_SIZE];
};

// A slice of one page: the bytes from offset up to offset + size.
struct skb_frag {
	struct page *page;
	unsigned int offset;
	unsigned int size;
};
typedef struct skb_frag skb_frag_t;

// Lives in the data buffer at skb->end, not in the descriptor, so descriptors with the same end
// see the same fragments and GSO fields.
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

struct nf_conntrack {
	std::atomic<int> use;
};

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	struct sock *sk;
	// The alignment lets users overlay a structure with 8-byte members.
	char cb[48] __aligned(8);
	unsigned long _skb_refdst;
	unsigned long _nfct;

	// len counts linear and paged bytes together, data_len the paged ones alone; a change to the
	// paged part must update both.
	unsigned int len;
	unsigned int data_len;
	u16 mac_len;
	u16 hdr_len;

	u16 queue_mapping;
	u8 cloned : 1;
	u8 nohdr : 1;
	// Three bits hold 0 to 7, and the PACKET_ values reach 4.
	u8 pkt_type : 3;
	u8 ignore_df : 1;
	// Two bits hold exactly the four CHECKSUM_ values, 0 to 3; a larger one would be cut off.
	u8 ip_summed : 2;
	u8 encapsulation : 1;
	u8 vlan_present : 1;
	u8 csum_valid : 1;
	u8 l4_hash : 1;

	u32 priority;
	int skb_iif;
	u32 hash;
	__be16 vlan_proto;
	u16 vlan_tci;
	u32 mark;

	// Both views share storage, so writing one destroys the other. ip_summed tells which is valid:
	// csum for CHECKSUM_COMPLETE, start and offset for CHECKSUM_PARTIAL.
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
	// Offsets from head rather than pointers, so they stay right when the buffer moves but must be
	// shifted when headroom is added. Being 16 bits wide, they cannot reach past 65535.
	u16 transport_header;
	u16 network_header;
	u16 mac_header;

	// In a set-up buffer, head <= data <= tail <= end: headroom lies before data, tailroom after
	// tail.
	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	std::atomic<int> users;
};

// Starts with the same two pointers as sk_buff, so the head itself can stand as a node of the
// circular list.
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
};

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	// Needs end to point at a shared-info block; the helpers that read dataref or gso_size depend
	// on it too.
	return reinterpret_cast<struct skb_shared_info *>(skb->end);
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
// Both names behave alike here, whatever the calling context, and accept null because consume_skb
// passes it on to kfree_skb.
#define dev_kfree_skb(skb) consume_skb(skb)
#define dev_kfree_skb_any(skb) consume_skb(skb)

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
// A private copy of descriptor and data (linear).
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
// Makes at least headroom bytes of private header space; 0 or -ENOMEM.
int skb_cow_head(struct sk_buff *skb, unsigned int headroom);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);

static inline bool skb_cloned(const struct sk_buff *skb)
{
	// The flag alone is not enough: it can stay set after the other sharers are gone, and a
	// dataref of 1 then means the data is private again. The flag is tested first, so an uncloned
	// buffer never touches the shared info.
	return skb->cloned && skb_shinfo(skb)->dataref.load(std::memory_order_relaxed) != 1;
}

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	// With len 1500 and data_len 1000, 500 bytes can be read directly at data; the rest sit in
	// fragments.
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
	// Bytes appended at tail would come before the fragments, in the middle of the packet, so a
	// paged buffer reports no room however much is free.
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

void *skb_put(struct sk_buff *skb, unsigned int len);
void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len);
void *skb_put_zero(struct sk_buff *skb, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *__skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void *__skb_pull(struct sk_buff *skb, unsigned int len);
void skb_reserve(struct sk_buff *skb, int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
int pskb_trim(struct sk_buff *skb, unsigned int len);
// Trims and keeps a CHECKSUM_COMPLETE sum right (or drops it to NONE).
int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len);

// True when at least len bytes are linear at data, pulling them from the
// fragments if needed.
bool pskb_may_pull(struct sk_buff *skb, unsigned int len);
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
	// The bytes are stored inside struct page, so no mapping is needed. No reference is taken: the
	// pointer is good only while the page is held.
	return frag->page->data + frag->offset;
}
static inline unsigned int skb_frag_size(const skb_frag_t *frag)
{
	return frag->size;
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
	// 0xffff means unset; any other value, 0 included, counts as set.
	return skb->mac_header != static_cast<u16>(~0U);
}
static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	// Records where data is now, so the order against pulls matters. With 64 bytes of headroom
	// this stores 64; after pulling a 14-byte Ethernet header, resetting the network header stores
	// 78.
	skb->mac_header = static_cast<u16>(skb->data - skb->head);
}
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
	skb_reset_mac_header(skb);
	// A negative offset names a header already pulled: data at 78 with offset -14 gives 64.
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
// Saves the current offsets as the inner ones. It must run before the outer headers are recorded,
// because those overwrite the three fields copied here.
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
	skb->inner_mac_header = skb->mac_header;
	skb->inner_network_header = skb->network_header;
	skb->inner_transport_header = skb->transport_header;
}
static inline int skb_mac_offset(const struct sk_buff *skb)
{
	// Negative once data has moved past the header: a header at 64 with data at 78 gives -14.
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
	// Both offsets must be set first. Headers at 64 and 78 give 14; a VLAN tag left in the frame
	// makes it 18.
	skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
}

// GSO.
static inline bool skb_is_gso(const struct sk_buff *skb)
{
	// gso_size alone decides; gso_type is not consulted.
	return skb_shinfo(skb)->gso_size != 0;
}

// Route reference carried by the frame.
struct dst_entry *skb_dst(const struct sk_buff *skb);
void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst);
void skb_dst_drop(struct sk_buff *skb);

// Connection tracking reference.
void nf_reset_ct(struct sk_buff *skb);
void nf_conntrack_put(struct nf_conntrack *nfct);
void skb_orphan(struct sk_buff *skb);

// Queues.
void skb_queue_head_init(struct sk_buff_head *list);
void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *__skb_dequeue(struct sk_buff_head *list);
void __skb_queue_purge(struct sk_buff_head *list);
static inline u32 skb_queue_len(const struct sk_buff_head *list)
{
	// A plain read without a lock: while others change the list, the result is only a snapshot.
	return list->qlen;
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	// An empty list points back at its own head. A head that is merely zeroed has a null next and
	// would read as non-empty, so it must be initialised first.
	return list->next == reinterpret_cast<const struct sk_buff *>(list);
}

// Checksum of skb->data .. +len folded into csum (CHECKSUM_COMPLETE).
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
