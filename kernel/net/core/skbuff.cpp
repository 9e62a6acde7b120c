// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/skbuff.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kernel/accounting.h"
#include <net/checksum.h>
#include <linux/errno.h>
#include "kernel/fault.h"
#include <linux/kasan.h>
#include <linux/mutex.h>
#include <net/route.h>
#include <linux/slab.h>

namespace {

using kern::Kind;

// Implements frame buffers: a descriptor points into a data block that ends in a skb_shared_info
// with page fragments, a frag_list and a holder count. users counts the holders of one descriptor,
// dataref the descriptors sharing one block. pskb_expand_head gives a frame a private block and
// moves its pointers, so addresses taken into the old block must be fetched again afterwards. The
// last free drops route, conntrack and data, then the descriptor; small blocks go back to
// per-thread caches. Queues are rings of frames closed by the list head.
constexpr u16 header_unset = static_cast<u16>(~0U);

#if defined(ZQV_KASAN) || !defined(NDEBUG)
// Fresh data is filled with this, so that a field a builder forgets to write
// shows in the wire bytes instead of passing as zero.
constexpr bool poison_data = true;
#else
constexpr bool poison_data = false;
#endif
constexpr unsigned char poison = 0xa5;

__attribute__((format(printf, 1, 2))) void bug(const char *fmt, ...)
{
	char what[160];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(what, sizeof(what), fmt, args);
	va_end(args);
	kern::report_bug(what);
}

// Where writes go after a reported overflow: the frame stays intact.
void *discard_area(unsigned int len)
{
	// The area only grows and is reused by each later call on the same thread. It holds at least
	// one byte, so the pointer is valid even for len 0.
	thread_local std::vector<unsigned char> sink;
	if (sink.size() < std::max(len, 1u))
		sink.resize(std::max(len, 1u));
	return sink.data();
}

// Descriptors and data buffers are kept for reuse, per thread, as a NIC's
// receive path and the allocator's per-CPU caches would: a frame costs no
// trip through the C heap and no shared cache line. Pool 0 holds
// descriptors, the others data blocks in power-of-two classes. What a
// thread holds beyond its bound goes to a shared depot, bounded too; a
// thread that ends hands its blocks there. Accounting and fault injection
// stay per object. Under ASan every object is its own heap block, so
// that a use after free is seen.
constexpr std::size_t desc_pool = 0;
constexpr unsigned min_class_shift = 9;
constexpr unsigned data_classes = 6; // 512 bytes to 16 KiB

// Pool of a data block of block bytes, or 0 (not the descriptors: none) when
// it is too large to keep.
std::size_t data_pool(std::size_t block)
{
	// Rounds up to a power of two: 512 bytes give shift 9 and pool 1, 513 give shift 10 and pool
	// 2. 16384 bytes still fit pool 6, while 16385 give shift 15 and so 0.
	unsigned shift = std::bit_width(std::max<std::size_t>(block, 1) - 1);
	shift = std::max(shift, min_class_shift);
	if (shift >= min_class_shift + data_classes)
		return 0;
	return 1 + shift - min_class_shift;
}

#ifndef ZQV_KASAN

constexpr std::size_t pools = 1 + data_classes;
constexpr unsigned cache_max = 64;
// Moving half a cache at a time leaves room for further frees and blocks for further allocations,
// so a thread near the bound does not take the depot lock on each call.
constexpr unsigned cache_batch = cache_max / 2;
constexpr std::size_t depot_max = 1024;

// The reverse of data_pool: pool 1 has blocks of 512 bytes, pool 6 of 16384.
std::size_t pool_block(std::size_t pool)
{
	return pool == desc_pool ? sizeof(sk_buff) : std::size_t{1} << (min_class_shift + pool - 1);
}

struct Depot {
	std::mutex lock;
	std::array<std::vector<void *>, pools> free;
};

// Immortal: threads may return blocks while the program ends.
Depot &depot()
{
	static Depot *d = new Depot;
	return *d;
}

// One stack of free blocks per pool; n[pool] is both the count and the index of the next free
// slot. The block freed last is handed out first. Only the owning thread touches it, so take and
// give need no lock.
struct ThreadCache {
	std::array<unsigned, pools> n{};
	std::array<std::array<void *, cache_max>, pools> obj;

	void *take(std::size_t pool)
	{
		if (likely(n[pool]))
			return obj[pool][--n[pool]];
		return refill(pool);
	}

	void give(std::size_t pool, void *p)
	{
		if (unlikely(n[pool] == cache_max))
			spill(pool, cache_batch);
		obj[pool][n[pool]++] = p;
	}

	// A block from the depot, with a batch more kept, or a new one.
	__attribute__((noinline)) void *refill(std::size_t pool)
	{
		Depot &d = depot();
		{
			std::lock_guard g(d.lock);
			std::vector<void *> &from = d.free[pool];
			// Runs with an empty stack and moves up to 32 blocks under one hold of the lock. One
			// of them goes to the caller, the rest serve later calls.
			while (n[pool] < cache_batch && !from.empty()) {
				obj[pool][n[pool]++] = from.back();
				from.pop_back();
			}
		}
		if (n[pool])
			return obj[pool][--n[pool]];
		return std::malloc(pool_block(pool));
	}

	// Moves count blocks of a pool to the depot, or to the heap when it is full.
	__attribute__((noinline)) void spill(std::size_t pool, unsigned count)
	{
		Depot &d = depot();
		std::lock_guard g(d.lock);
		std::vector<void *> &to = d.free[pool];
		// Stops early when the stack runs empty, so the destructor can pass cache_max to clear a
		// pool whatever it holds.
		while (count-- && n[pool]) {
			void *p = obj[pool][--n[pool]];
			if (to.size() < depot_max)
				to.push_back(p);
			else
				std::free(p);
		}
	}

	~ThreadCache()
	{
		for (std::size_t pool = 0; pool < pools; pool++)
			spill(pool, cache_max);
	}
};

// my_cache is a plain copy of the owner's pointer for the fast path. cache_gone stays set once the
// thread's cache is destroyed, so frames freed later during thread exit use the heap instead of a
// dead cache.
thread_local ThreadCache *my_cache;
thread_local bool cache_gone;

ThreadCache *attach_cache()
{
	if (cache_gone)
		return nullptr;
	struct Owner {
		std::unique_ptr<ThreadCache> cache = std::make_unique<ThreadCache>();
		~Owner()
		{
			// This body runs before the cache member is destroyed, so both flags are in place by
			// the time the blocks are spilled.
			my_cache = nullptr;
			cache_gone = true;
		}
	};
	thread_local Owner owner;
	my_cache = owner.cache.get();
	return my_cache;
}

// A block of the pool, size bytes of which are used.
void *block_alloc(std::size_t pool, std::size_t)
{
	ThreadCache *c = my_cache;
	if (likely(c) || (c = attach_cache()))
		return c->take(pool);
	// The full block size of the pool, not the size asked for: whoever frees this block may put it
	// in a cache, where it must fit any request of that pool.
	return std::malloc(pool_block(pool));
}

void block_free(std::size_t pool, void *p)
{
	ThreadCache *c = my_cache;
	if (likely(c) || (c = attach_cache()))
		c->give(pool, p);
	else
		std::free(p);
}

#else

void *block_alloc(std::size_t, std::size_t size)
{
	return std::malloc(size);
}

void block_free(std::size_t, void *p)
{
	std::free(p);
}

#endif

// Clears through the C library's memset, hiding the size: compilers expand
// a short constant-size clear into rep stos, which starts slowly on the
// CPUs here, where the library's vector stores do not.
void zero_bytes(void *p, std::size_t n)
{
	asm("" : "+r"(n));
	std::memset(p, 0, n);
}

sk_buff *alloc_desc()
{
	if (kern::should_fail_alloc(Kind::skb))
		return nullptr;
	void *p = block_alloc(desc_pool, sizeof(sk_buff));
	if (!p)
		return nullptr;
	kern::acct_get(Kind::skb);
	auto *skb = new (p) sk_buff;
	// A reused block still holds the bytes of its last frame. The clear gives the null pointers
	// and zero flags that alloc_skb and skb_clone do not set themselves.
	zero_bytes(skb, sizeof(*skb));
	return skb;
}

void free_desc(sk_buff *skb)
{
	skb->~sk_buff();
	block_free(desc_pool, skb);
	kern::acct_put(Kind::skb);
}

// size bytes (already aligned) followed by a shared info with one holder.
unsigned char *alloc_data(unsigned int size)
{
	if (kern::should_fail_alloc(Kind::skb_data))
		return nullptr;
	// Data and shared info are one block. The info starts at data + size, which becomes skb->end,
	// and that is where it is found again.
	std::size_t block = size + sizeof(skb_shared_info);
	std::size_t pool = data_pool(block);
	auto *data = static_cast<unsigned char *>(pool ? block_alloc(pool, block) : std::malloc(block));
	if (!data)
		return nullptr;
	kern::acct_get(Kind::skb_data);
	if (poison_data)
		std::memset(data, poison, size);
	// Fragment slots are written before nr_frags covers them.
	auto *shinfo = new (data + size) skb_shared_info;
	if (poison_data)
		std::memset(static_cast<void *>(shinfo->frags), poison, sizeof(shinfo->frags));
	shinfo->nr_frags = 0;
	shinfo->gso_size = 0;
	shinfo->gso_segs = 0;
	shinfo->gso_type = 0;
	shinfo->frag_list = nullptr;
	shinfo->dataref.store(1, std::memory_order_relaxed);
	return data;
}

// Frees the buffer alone: its pages and frag_list are accounted elsewhere.
void free_head(sk_buff *skb)
{
	skb_shinfo(skb)->~skb_shared_info();
	// The pool is worked out again from the distance between head and end, so these two must stay
	// as alloc_data's caller set them; otherwise the block would return to a pool of another size.
	std::size_t pool = data_pool(skb_end_offset(skb) + sizeof(skb_shared_info));
	if (pool)
		block_free(pool, skb->head);
	else
		std::free(skb->head);
	kern::acct_put(Kind::skb_data);
}

void release_data(sk_buff *skb)
{
	// With two holders dataref is 2: the first release lowers it to 1 and returns, the second sees
	// the old value 1 and frees pages, list and buffer.
	skb_shared_info *shinfo = skb_shinfo(skb);
	// Only clones share data: a frame never cloned holds the one reference.
	if (skb->cloned && shinfo->dataref.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	for (unsigned i = 0; i < shinfo->nr_frags; i++)
		put_page(shinfo->frags[i].page);
	if (shinfo->frag_list)
		kfree_skb_list(shinfo->frag_list);
	free_head(skb);
}

void free_skb(sk_buff *skb)
{
	skb_dst_drop(skb);
	nf_reset_ct(skb);
	// The data goes before the descriptor, since release_data finds the buffer through it.
	release_data(skb);
	free_desc(skb);
}

// True tells the caller to free the frame. A null frame gives false, so freeing null does nothing.
bool skb_unref(sk_buff *skb)
{
	if (!skb)
		return false;
	// A sole holder has nobody to race with, so the atomic decrement is skipped.
	if (skb->users.load(std::memory_order_relaxed) == 1)
		return true;
	return skb->users.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void headers_offset_update(sk_buff *skb, int off)
{
	// Otherwise the field holds a sum, not an offset.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start = static_cast<u16>(skb->csum_start + off);
	// Header positions count from head, so they move with the data. The unset mark must be left
	// alone: 65535 plus 64 would wrap to 63 and look like a real position.
	if (skb_mac_header_was_set(skb))
		skb->mac_header = static_cast<u16>(skb->mac_header + off);
	if (skb->network_header != header_unset)
		skb->network_header = static_cast<u16>(skb->network_header + off);
	if (skb_transport_header_was_set(skb))
		skb->transport_header = static_cast<u16>(skb->transport_header + off);
	skb->inner_mac_header = static_cast<u16>(skb->inner_mac_header + off);
	skb->inner_network_header = static_cast<u16>(skb->inner_network_header + off);
	skb->inner_transport_header = static_cast<u16>(skb->inner_transport_header + off);
}

// Everything but the buffer and length: what a clone or a copy inherits.
// Takes its own dst and conntrack references.
void copy_header(sk_buff *n, const sk_buff *old)
{
	n->dev = old->dev;
	n->tstamp = old->tstamp;
	n->tstamp_type = old->tstamp_type;
	std::memcpy(n->cb, old->cb, sizeof(n->cb));
	n->_skb_refdst = reinterpret_cast<unsigned long>(dst_clone(skb_dst(old)));
	nf_conntrack_get(skb_nfct(old));
	n->_nfct = old->_nfct;
	n->mac_len = old->mac_len;
	n->hdr_len = old->hdr_len;
	n->queue_mapping = old->queue_mapping;
	n->pkt_type = old->pkt_type;
	n->ignore_df = old->ignore_df;
	n->ip_summed = old->ip_summed;
	n->encapsulation = old->encapsulation;
	n->vlan_present = old->vlan_present;
	n->csum_valid = old->csum_valid;
	n->l4_hash = old->l4_hash;
	n->priority = old->priority;
	n->skb_iif = old->skb_iif;
	n->hash = old->hash;
	n->vlan_proto = old->vlan_proto;
	n->vlan_tci = old->vlan_tci;
	n->mark = old->mark;
	// csum shares its storage with csum_start and csum_offset, so the raw copy carries whichever
	// of them ip_summed says is in use.
	std::memcpy(&n->csum, &old->csum, sizeof(n->csum));
	n->inner_protocol = old->inner_protocol;
	n->inner_protocol_type = old->inner_protocol_type;
	n->inner_transport_header = old->inner_transport_header;
	n->inner_network_header = old->inner_network_header;
	n->inner_mac_header = old->inner_mac_header;
	n->protocol = old->protocol;
	n->transport_header = old->transport_header;
	n->network_header = old->network_header;
	n->mac_header = old->mac_header;
}

// copy_header for a frame with its own buffer: GSO state goes along.
void copy_header_private(sk_buff *n, const sk_buff *old)
{
	copy_header(n, old);
	skb_shared_info *to = skb_shinfo(n);
	const skb_shared_info *from = skb_shinfo(old);
	to->gso_size = from->gso_size;
	to->gso_segs = from->gso_segs;
	to->gso_type = from->gso_type;
}

// Calls fn(ptr, n, pos) for each stretch of the len bytes from offset, pos
// counting from 0; false when the frame has fewer bytes.
template <typename Fn>
bool for_each_chunk(const sk_buff *skb, int offset, int len, Fn &&fn, int pos = 0)
{
	// Comparing against len subtracted from the frame's length avoids an overflow in offset + len.
	// A negative offset is allowed and reaches into the headroom, which skb_copy relies on.
	if (len < 0 || offset > static_cast<int>(skb->len) - len)
		return false;
	if (len == 0)
		return true;
	// start and end are positions in the whole frame. With 100 linear bytes and fragments of 50
	// and 200, a request for 60 bytes at 120 skips the linear part, takes 30 bytes from byte 20 of
	// the first fragment at pos 0, then 30 from the start of the second at pos 30.
	int start = static_cast<int>(skb_headlen(skb));
	int copy = start - offset;
	if (copy > 0) {
		copy = std::min(copy, len);
		fn(skb->data + offset, copy, pos);
		if ((len -= copy) == 0)
			return true;
		offset += copy;
		pos += copy;
	}
	const skb_shared_info *shinfo = skb_shinfo(skb);
	for (unsigned i = 0; i < shinfo->nr_frags; i++) {
		const skb_frag_t *frag = &shinfo->frags[i];
		int end = start + static_cast<int>(skb_frag_size(frag));
		if ((copy = end - offset) > 0) {
			copy = std::min(copy, len);
			fn(skb_frag_address(frag) + (offset - start), copy, pos);
			if ((len -= copy) == 0)
				return true;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (const sk_buff *frag = shinfo->frag_list; frag; frag = frag->next) {
		int end = start + static_cast<int>(frag->len);
		if ((copy = end - offset) > 0) {
			copy = std::min(copy, len);
			// Each list member is a frame of its own and is walked the same way. pos goes along so
			// that fn keeps counting across members.
			if (!for_each_chunk(frag, offset - start, copy, fn, pos))
				return false;
			if ((len -= copy) == 0)
				return true;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return false;
}

int skb_cow_common(sk_buff *skb, unsigned int headroom, bool cloned)
{
	unsigned int delta = 0;
	if (headroom > skb_headroom(skb))
		delta = headroom - skb_headroom(skb);
	if (delta || cloned) {
		// Rounds the missing headroom up to a multiple of NET_SKB_PAD: with a pad of 64, 10
		// missing bytes become 64. A cloned frame with enough room gets 0 and so just a private
		// copy.
		unsigned int nhead = (delta + NET_SKB_PAD - 1) / NET_SKB_PAD * NET_SKB_PAD;
		return pskb_expand_head(skb, static_cast<int>(nhead), 0, GFP_ATOMIC);
	}
	return 0;
}

void drop_list(sk_buff **listp)
{
	kfree_skb_list(*listp);
	*listp = nullptr;
}

// Trims a frame with paged data or a frag_list to len (< skb->len).
int trim_nonlinear(sk_buff *skb, unsigned int len)
{
	// Fragment sizes, the count and the list are edited below, and clones share them, so the frame
	// needs its own block first.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int offset = skb_headlen(skb);
	unsigned int nfrags = shinfo->nr_frags;
	unsigned int i = 0;
	bool done = false;
	if (offset < len) {
		for (; i < nfrags; i++) {
			unsigned int end = offset + skb_frag_size(&shinfo->frags[i]);
			if (end < len) {
				offset = end;
				continue;
			}
			// The fragment holding the cut is shortened. With 100 linear bytes and fragments of
			// 200 and 300, trimming to 250 sets the first to 150 and leaves i at 1, so the second
			// is released below.
			skb_frag_size_set(&shinfo->frags[i++], len - offset);
			done = true;
			break;
		}
	} else {
		// The cut lies in the linear part: i stays 0, and all fragments and the list go.
		done = true;
	}
	if (done) {
		shinfo->nr_frags = static_cast<u8>(i);
		for (; i < nfrags; i++)
			put_page(shinfo->frags[i].page);
		if (shinfo->frag_list)
			drop_list(&shinfo->frag_list);
	} else {
		for (sk_buff **fragp = &shinfo->frag_list; *fragp; fragp = &(*fragp)->next) {
			sk_buff *frag = *fragp;
			unsigned int end = offset + frag->len;
			// Another holder of this member must not see its links or length change, so a clone
			// takes its place in the list, even if the member is kept whole.
			if (skb_shared(frag)) {
				sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
				if (!nfrag)
					return -ENOMEM;
				nfrag->next = frag->next;
				consume_skb(frag);
				frag = nfrag;
				*fragp = frag;
			}
			if (end < len) {
				offset = end;
				continue;
			}
			if (end > len) {
				int err = pskb_trim(frag, len - offset);
				if (err)
					return err;
			}
			if (frag->next)
				drop_list(&frag->next);
			break;
		}
	}
	// skb_headlen still reflects the old lengths here. If the cut is past the linear part,
	// data_len shrinks by what was cut off: len 600 with 500 paged, trimmed to 250, leaves 150
	// paged. Otherwise no paged data remains and the tail moves back.
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, static_cast<int>(len));
	}
	return 0;
}

// Expects len to be below skb->len, which both callers check. For a linear frame only the
// descriptor changes, so clones are not affected.
int pskb_trim_common(sk_buff *skb, unsigned int len)
{
	if (skb->data_len)
		return trim_nonlinear(skb, len);
	skb->len = len;
	skb_set_tail_pointer(skb, static_cast<int>(len));
	return 0;
}

} // namespace

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	if (gfpflags_allow_blocking(priority))
		might_sleep();
	// Rounded up so that the shared info behind the data is aligned.
	size = SKB_DATA_ALIGN(size);
	sk_buff *skb = alloc_desc();
	if (!skb)
		return nullptr;
	unsigned char *data = alloc_data(size);
	if (!data) {
		free_desc(skb);
		return nullptr;
	}
	// The frame starts empty, with the whole buffer as tailroom; callers make headroom with
	// skb_reserve before they put data.
	skb->head = skb->data = skb->tail = data;
	skb->end = data + size;
	skb->truesize = size + sizeof(sk_buff) + sizeof(skb_shared_info);
	skb->users.store(1, std::memory_order_relaxed);
	// Zero would be a valid position, hence a separate mark for headers not yet set.
	skb->mac_header = header_unset;
	skb->network_header = header_unset;
	skb->transport_header = header_unset;
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp)
{
	// The extra bytes are reserved at once as headroom, so headers can be pushed later without a
	// new buffer.
	sk_buff *skb = alloc_skb(length + NET_SKB_PAD, gfp);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}

struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

namespace {
std::atomic<int> last_drop_reason{SKB_NOT_DROPPED_YET};
} // namespace

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	// A bad reason is reported and replaced, but the frame is still released, so the caller's
	// reference does not leak.
	if (unlikely(reason <= SKB_NOT_DROPPED_YET || reason >= SKB_DROP_REASON_MAX)) {
		kern::report_bug("kfree_skb_reason: invalid drop reason");
		reason = SKB_DROP_REASON_NOT_SPECIFIED;
	}
	// The reason is recorded only by the call that drops the last reference.
	if (!skb_unref(skb))
		return;
	// Written only when it changes: a flood of one kind of drop on many
	// CPUs leaves the line shared.
	if (last_drop_reason.load(std::memory_order_relaxed) != reason)
		last_drop_reason.store(reason, std::memory_order_relaxed);
	free_skb(skb);
}

enum skb_drop_reason kern::skb_last_drop_reason()
{
	return static_cast<enum skb_drop_reason>(last_drop_reason.load(std::memory_order_relaxed));
}

// The release for a frame that was used rather than dropped: the last drop reason stays as it was.
void consume_skb(struct sk_buff *skb)
{
	if (skb_unref(skb))
		free_skb(skb);
}

void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason)
{
	while (segs) {
		// Read before the frame is freed, as the link goes with it.
		sk_buff *next = segs->next;
		kfree_skb_reason(segs, reason);
		segs = next;
	}
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority)
{
	(void)priority;
	sk_buff *n = alloc_desc();
	if (!n)
		return nullptr;
	copy_header(n, skb);
	n->len = skb->len;
	n->data_len = skb->data_len;
	n->head = skb->head;
	n->data = skb->data;
	n->tail = skb->tail;
	n->end = skb->end;
	n->truesize = skb->truesize;
	// Both frames are marked, because either may be freed first. release_data looks at dataref
	// only for marked frames; an unmarked original would free the block under its clone.
	n->cloned = 1;
	n->users.store(1, std::memory_order_relaxed);
	skb->cloned = 1;
	skb_shinfo(skb)->dataref.fetch_add(1, std::memory_order_relaxed);
	return n;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority)
{
	int headerlen = static_cast<int>(skb_headroom(skb));
	// The copy is fully linear: the old buffer's size plus the paged bytes. Headroom and tailroom
	// stay at least as large as before.
	sk_buff *n = alloc_skb(skb_end_offset(skb) + skb->data_len, priority);
	if (!n)
		return nullptr;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	// Starts at the negative headroom, so the bytes before data are copied too and the header
	// positions hold unchanged.
	if (skb_copy_bits(skb, -headerlen, n->head, headerlen + static_cast<int>(skb->len)))
		kern::report_bug("skb_copy: frame shorter than its length");
	copy_header_private(n, skb);
	return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
				gfp_t priority)
{
	sk_buff *n = alloc_skb(static_cast<unsigned>(newheadroom + newtailroom) + skb->len, priority);
	if (!n)
		return nullptr;
	int oldheadroom = static_cast<int>(skb_headroom(skb));
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	// Keeps as much of the old headroom as fits, taking the bytes next to the data. Going from 32
	// to 64 copies 32 bytes to offset 32 and moves the header positions by 32; going from 32 to 16
	// copies the nearer 16 and moves them by -16.
	int head_copy_len = std::min(oldheadroom, newheadroom);
	int head_copy_off = newheadroom - head_copy_len;
	if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off,
			  static_cast<int>(skb->len) + head_copy_len))
		kern::report_bug("skb_copy_expand: frame shorter than its length");
	copy_header_private(n, skb);
	headers_offset_update(n, newheadroom - oldheadroom);
	return n;
}

// The linear data alone behind the given headroom, the pages shared. As in
// the kernel, the header offsets are copied as they are: a caller that
// changes the headroom moves them with skb_headers_offset_update.
struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
	if (headroom < 0) {
		bug("__pskb_copy: headroom %d", headroom);
		return nullptr;
	}
	sk_buff *n = alloc_skb(static_cast<unsigned>(headroom) + skb_headlen(skb), gfp_mask);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	std::memcpy(n->data, skb->data, skb_headlen(skb));
	skb_shared_info *to = skb_shinfo(n);
	const skb_shared_info *from = skb_shinfo(skb);
	// Both frames now point to the same pages and list members, so each of these gets one more
	// reference, which the copy drops when it is freed.
	for (unsigned i = 0; i < from->nr_frags; i++) {
		to->frags[i] = from->frags[i];
		get_page(from->frags[i].page);
	}
	to->nr_frags = from->nr_frags;
	to->frag_list = from->frag_list;
	for (sk_buff *frag = to->frag_list; frag; frag = frag->next)
		skb_get(frag);
	n->data_len = skb->data_len;
	n->len = skb->len;
	n->truesize += skb->data_len;
	copy_header_private(n, skb);
	return n;
}

// The same headroom, its bytes too, so the header offsets hold as they are.
struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
	unsigned int headroom = skb_headroom(skb);
	sk_buff *n = __pskb_copy(skb, static_cast<int>(headroom), gfp_mask);
	if (n)
		std::memcpy(n->head, skb->head, headroom);
	return n;
}

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	headers_offset_update(skb, off);
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	if (nhead < 0 || ntail < 0) {
		bug("pskb_expand_head: nhead %d ntail %d", nhead, ntail);
		return -EINVAL;
	}
	if (skb_shared(skb))
		kern::report_bug("pskb_expand_head: shared skb");
	if (gfpflags_allow_blocking(gfp_mask))
		might_sleep();
	unsigned int osize = skb_end_offset(skb);
	unsigned int size = SKB_DATA_ALIGN(static_cast<unsigned>(nhead) + osize + static_cast<unsigned>(ntail));
	// The only step that can fail after the argument check, and it comes before any change: on
	// -ENOMEM the frame is as it was.
	unsigned char *data = alloc_data(size);
	if (!data)
		return -ENOMEM;

	auto data_off = static_cast<unsigned>(skb->data - skb->head);
	auto tail_off = static_cast<unsigned>(skb->tail - skb->head);
	// Copies from head to tail, so the old headroom's bytes survive. What lay in the tailroom is
	// not carried over.
	std::memcpy(data + nhead, skb->head, tail_off);

	skb_shared_info *from = skb_shinfo(skb);
	auto *to = reinterpret_cast<skb_shared_info *>(data + size);
	to->nr_frags = from->nr_frags;
	to->gso_size = from->gso_size;
	to->gso_segs = from->gso_segs;
	to->gso_type = from->gso_type;
	to->frag_list = from->frag_list;
	std::copy_n(from->frags, from->nr_frags, to->frags);

	// In the cloned case the new block takes its own references before the old one is released,
	// because the other holders may let go at any moment. Without clones the references simply
	// move to the new block, so only the old buffer is freed.
	if (skb_cloned(skb)) {
		// The other holders keep the old buffer, its pages and list.
		for (unsigned i = 0; i < to->nr_frags; i++)
			get_page(to->frags[i].page);
		for (sk_buff *frag = to->frag_list; frag; frag = frag->next)
			skb_get(frag);
		release_data(skb);
	} else {
		free_head(skb);
	}

	skb->head = data;
	skb->data = data + nhead + data_off;
	skb->tail = data + nhead + tail_off;
	skb->end = data + size;
	// data moved nhead bytes further from head, and the header positions, with csum_start if in
	// use, must follow.
	headers_offset_update(skb, nhead);
	skb->cloned = 0;
	skb->nohdr = 0;
	skb->truesize += size - osize;
	return 0;
}

int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
	return skb_cow_common(skb, headroom, skb_header_cloned(skb));
}

int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	return skb_cow_common(skb, headroom, skb_cloned(skb));
}

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	// The caller keeps its reference to skb in every case and gets a new frame or null. With
	// enough headroom that is a copy of the linear part; otherwise it is a clone given a larger
	// private head.
	int delta = static_cast<int>(headroom) - static_cast<int>(skb_headroom(skb));
	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);
	sk_buff *n = skb_clone(skb, GFP_ATOMIC);
	if (n && pskb_expand_head(n, static_cast<int>(SKB_DATA_ALIGN(static_cast<unsigned>(delta))), 0,
				  GFP_ATOMIC)) {
		kfree_skb(n);
		return nullptr;
	}
	return n;
}

// Takes over the caller's reference: after the call only the returned pointer may be used. If
// cloning fails, the reference is dropped all the same and null comes back.
struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	if (!skb_shared(skb))
		return skb;
	sk_buff *n = skb_clone(skb, pri);
	if (n)
		consume_skb(skb);
	else
		kfree_skb(skb);
	return n;
}

// Like skb_share_check, it consumes the caller's reference even on failure. It tests for shared
// data rather than a shared descriptor, and so makes a full copy.
struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri)
{
	if (!skb_cloned(skb))
		return skb;
	sk_buff *n = skb_copy(skb, pri);
	if (n)
		consume_skb(skb);
	else
		kfree_skb(skb);
	return n;
}

int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len)
{
	// Brings the first write_len bytes into the linear part. This step and the expansion below may
	// both replace the buffer, so callers must read their header pointers again.
	if (!pskb_may_pull(skb, write_len))
		return -ENOMEM;
	if (!skb_cloned(skb))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

void *skb_over_panic(struct sk_buff *skb, unsigned int len)
{
	if (skb_is_nonlinear(skb))
		bug("skb_put: nonlinear skb, len:%u data_len:%u put:%u", skb->len, skb->data_len, len);
	else
		bug("skb_over_panic: len:%u put:%u tailroom:%u", skb->len, len,
		    static_cast<unsigned>(skb->end - skb->tail));
	return discard_area(len);
}

void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *p = skb_put(skb, len);
	std::memcpy(p, data, len);
	return p;
}

void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *p = skb_put(skb, len);
	std::memset(p, 0, len);
	return p;
}

void *skb_under_panic(struct sk_buff *skb, unsigned int len)
{
	bug("skb_under_panic: len:%u push:%u headroom:%u", skb->len, len, skb_headroom(skb));
	return discard_area(len);
}

void *skb_pull_panic(struct sk_buff *skb, unsigned int len)
{
	bug("__skb_pull: pull:%u beyond the linear %u of %u", len, skb_headlen(skb), skb->len);
	// Null rather than the discard area: a pull gives the caller nothing to write to.
	return nullptr;
}

void *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	// Bytes missing from the linear part are first moved there from the pages, after which the
	// pull is a plain step of data.
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))))
		return nullptr;
	skb->len -= len;
	return skb->data += len;
}

void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	// A complete sum loses the part that was pulled. A partial one becomes useless once its start
	// lies in the headroom: csum_start 80 with 100 bytes of headroom gives -20, so ip_summed is
	// reset.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_sub(skb->csum, csum_partial(start, static_cast<int>(len), 0), 0);
	else if (skb->ip_summed == CHECKSUM_PARTIAL &&
		 static_cast<int>(skb->csum_start) - static_cast<int>(skb_headroom(skb)) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}

void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_add(skb->csum, csum_partial(start, static_cast<int>(len), 0), 0);
}

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	// Kept because the sum of the pulled bytes is taken after data has moved past them.
	unsigned char *data = skb->data;
	if (len > skb->len) {
		bug("skb_pull_rcsum: pull:%u len:%u", len, skb->len);
		return nullptr;
	}
	if (!__skb_pull(skb, len))
		return nullptr;
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}

void skb_reserve_panic(struct sk_buff *skb, int len)
{
	bug("skb_reserve: %d outside the buffer (headroom:%u tailroom:%u)", len, skb_headroom(skb),
	    static_cast<unsigned>(skb->end - skb->tail));
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	// Shortening paged data can need memory and fail, which this function has no way to return;
	// pskb_trim serves such frames.
	if (skb->data_len) {
		bug("skb_trim: nonlinear skb, len:%u data_len:%u trim:%u", skb->len, skb->data_len, len);
		return;
	}
	skb->len = len;
	skb_set_tail_pointer(skb, static_cast<int>(len));
}

int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	return len < skb->len ? pskb_trim_common(skb, len) : 0;
}

int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	// The complete sum also covers the tail about to be cut off, so it is given up rather than
	// corrected.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return pskb_trim_common(skb, len);
}

unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	// How many bytes the tailroom lacks. For a delta of 200 with 50 free, 150 are missing and the
	// buffer grows by 278; the 128 spare bytes may save the next pull a new buffer. A cloned frame
	// gets a private block even if the room is enough.
	int eat = delta - static_cast<int>(skb->end - skb->tail);
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	// All the bytes are copied before any page or list member is released.
	if (skb_copy_bits(skb, static_cast<int>(skb_headlen(skb)), skb->tail, delta)) {
		bug("__pskb_pull_tail: %d bytes wanted, %u paged", delta, skb->data_len);
		return nullptr;
	}

	skb_shared_info *shinfo = skb_shinfo(skb);
	if (shinfo->frag_list) {
		// Finds how much of delta lies beyond the page fragments. With a delta of 300 and
		// fragments of 100 and 150, 50 bytes came from the frag_list; at 0 the list stays
		// untouched.
		eat = delta;
		for (unsigned i = 0; i < shinfo->nr_frags && eat; i++) {
			int size = static_cast<int>(skb_frag_size(&shinfo->frags[i]));
			eat = size >= eat ? 0 : eat - size;
		}
		if (eat) {
			// The frag_list members now copied whole go; the one copied in
			// part loses its head, and must be private for that.
			sk_buff *list = shinfo->frag_list;
			sk_buff *clone = nullptr;
			sk_buff *insp = nullptr;
			do {
				if (static_cast<int>(list->len) <= eat) {
					eat -= static_cast<int>(list->len);
					list = list->next;
					insp = list;
				} else {
					if (skb_shared(list)) {
						clone = skb_clone(list, GFP_ATOMIC);
						if (!clone)
							return nullptr;
						insp = list->next;
						list = clone;
					} else {
						insp = list;
					}
					if (!pskb_pull(list, static_cast<unsigned>(eat))) {
						kfree_skb(clone);
						return nullptr;
					}
					break;
				}
			} while (eat);
			// Releases every member before insp. If a shared member was cloned, insp is the one
			// after it, so the original is released here too and the clone is linked in its place.
			while ((list = shinfo->frag_list) != insp) {
				shinfo->frag_list = list->next;
				consume_skb(list);
			}
			if (clone) {
				clone->next = list;
				shinfo->frag_list = clone;
			}
		}
	}

	// Second pass, now over the fragments: used-up ones are released and the rest close ranks.
	// With fragments of 100 and 150 and a delta of 180, the first goes, and the second moves to
	// slot 0 with its offset raised by 80 and its size at 70.
	eat = delta;
	unsigned k = 0;
	for (unsigned i = 0; i < shinfo->nr_frags; i++) {
		skb_frag_t *frag = &shinfo->frags[i];
		int size = static_cast<int>(skb_frag_size(frag));
		if (size <= eat) {
			put_page(frag->page);
			eat -= size;
			continue;
		}
		shinfo->frags[k] = *frag;
		if (eat) {
			shinfo->frags[k].offset += static_cast<unsigned>(eat);
			shinfo->frags[k].size -= static_cast<unsigned>(eat);
			eat = 0;
		}
		k++;
	}
	shinfo->nr_frags = static_cast<u8>(k);

	// The bytes only moved from the paged to the linear part, so data_len falls while len stays
	// the same.
	skb->tail += delta;
	skb->data_len -= static_cast<unsigned>(delta);
	return skb->tail;
}

int skb_linearize(struct sk_buff *skb)
{
	if (!skb_is_nonlinear(skb))
		return 0;
	return __pskb_pull_tail(skb, static_cast<int>(skb->data_len)) ? 0 : -ENOMEM;
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	auto *out = static_cast<unsigned char *>(to);
	// Headers and linear frames: one copy from the head.
	if (len >= 0 && offset <= static_cast<int>(skb_headlen(skb)) - len) {
		std::memcpy(out, skb->data + offset, static_cast<size_t>(len));
		return 0;
	}
	bool ok = for_each_chunk(skb, offset, len,
				 [out](const unsigned char *p, int n, int pos) { std::memcpy(out + pos, p, n); });
	return ok ? 0 : -EFAULT;
}

// Writes in place, in linear data, pages or list members alike. Other holders of the same data see
// the change, so a caller that must avoid this unshares the frame first.
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	auto *in = static_cast<const unsigned char *>(from);
	bool ok = for_each_chunk(skb, offset, len, [in](unsigned char *p, int n, int pos) {
		std::memcpy(p, in + pos, n);
	});
	return ok ? 0 : -EFAULT;
}

// The result points either into the frame or to buffer, so callers should only read through it: a
// write to buffer would not reach the frame. Null means the frame is too short.
void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	if (static_cast<int>(skb_headlen(skb)) - offset >= len)
		return skb->data + offset;
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	return buffer;
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	for_each_chunk(skb, offset, len, [&csum](const unsigned char *p, int n, int pos) {
		// pos tells csum_block_add whether the piece starts at an odd position, where its bytes
		// count swapped. After a piece of 3 bytes the next one starts at 3 and needs this.
		csum = csum_block_add(csum, csum_partial(p, n, 0), pos);
	});
	return csum;
}

struct page *alloc_page(gfp_t gfp)
{
	if (gfpflags_allow_blocking(gfp))
		might_sleep();
	if (kern::should_fail_alloc(Kind::page))
		return nullptr;
	void *p = std::malloc(sizeof(struct page));
	if (!p)
		return nullptr;
	kern::acct_get(Kind::page);
	auto *pg = new (p) struct page;
	pg->refcount.store(1, std::memory_order_relaxed);
	return pg;
}

void get_page(struct page *page)
{
	page->refcount.fetch_add(1, std::memory_order_relaxed);
}

void put_page(struct page *page)
{
	if (page->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	page->~page();
	std::free(page);
	kern::acct_put(Kind::page);
}

void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	if (i < 0 || i >= MAX_SKB_FRAGS) {
		bug("skb_fill_page_desc: fragment %d of %d", i, MAX_SKB_FRAGS);
		return;
	}
	skb_shared_info *shinfo = skb_shinfo(skb);
	// The slot takes over the caller's page reference. Setting nr_frags to i + 1 makes i the last
	// slot, so slots are filled in rising order. The frame's lengths are left to the caller.
	shinfo->frags[i] = { page, static_cast<unsigned>(off), static_cast<unsigned>(size) };
	shinfo->nr_frags = static_cast<u8>(i + 1);
}

int skb_add_data_frag(struct sk_buff *skb, const void *data, unsigned int len, gfp_t gfp)
{
	skb_shared_info *shinfo = skb_shinfo(skb);
	// Rounds up to whole pages: with pages of 4096 bytes, 5000 bytes take two, holding 4096 and
	// 904.
	unsigned int npages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
	if (shinfo->nr_frags + npages > MAX_SKB_FRAGS)
		return -EMSGSIZE;
	struct page *pages[MAX_SKB_FRAGS];
	for (unsigned i = 0; i < npages; i++) {
		// All pages are allocated before the frame is touched, so a failure only has to give back
		// the pages taken so far.
		pages[i] = alloc_page(gfp);
		if (!pages[i]) {
			while (i)
				put_page(pages[--i]);
			return -ENOMEM;
		}
	}
	auto *src = static_cast<const unsigned char *>(data);
	for (unsigned i = 0; i < npages; i++) {
		unsigned int n = std::min<unsigned>(len - i * PAGE_SIZE, PAGE_SIZE);
		std::memcpy(pages[i]->data, src + i * PAGE_SIZE, n);
		skb_fill_page_desc(skb, shinfo->nr_frags, pages[i], 0, static_cast<int>(n));
	}
	skb->len += len;
	skb->data_len += len;
	skb->truesize += npages * PAGE_SIZE;
	return 0;
}

void skb_gso_reset(struct sk_buff *skb)
{
	skb_shared_info *shinfo = skb_shinfo(skb);
	shinfo->gso_size = 0;
	shinfo->gso_segs = 0;
	shinfo->gso_type = 0;
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = 0;
	skb->ignore_df = 0;
	skb_dst_drop(skb);
	nf_reset_ct(skb);
	// Mark and timestamp survive unless the frame crosses to another namespace, which xnet says.
	if (!xnet)
		return;
	skb->mark = 0;
	skb_clear_tstamp(skb);
}

void nf_conntrack_get(struct nf_conntrack *nfct)
{
	if (nfct)
		nfct->use.fetch_add(1, std::memory_order_relaxed);
}

// Null is accepted here and in nf_conntrack_get, so frames without an entry need no test. The last
// reference destroys the entry.
void nf_conntrack_put(struct nf_conntrack *nfct)
{
	if (nfct && nfct->use.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		nfct->~nf_conntrack();
		kfree(nfct);
	}
}

void skb_orphan(struct sk_buff *skb)
{
	skb->sk = nullptr;
}

namespace {

sk_buff *queue_anchor(sk_buff_head *list)
{
	// The list head closes the ring, so an empty list points to itself and no link inside a list
	// is null. Here the cast pointer serves only for comparing and linking.
	return reinterpret_cast<sk_buff *>(list);
}

// The anchor is a sk_buff_head, not a sk_buff: its links are set through
// their own type.
void set_next(sk_buff_head *list, sk_buff *node, sk_buff *v)
{
	if (node == queue_anchor(list))
		list->next = v;
	else
		node->next = v;
}

void set_prev(sk_buff_head *list, sk_buff *node, sk_buff *v)
{
	if (node == queue_anchor(list))
		list->prev = v;
	else
		node->prev = v;
}

void queue_insert(sk_buff *newsk, sk_buff *prev, sk_buff *next, sk_buff_head *list)
{
	// prev and next must be direct neighbours. In an empty list both are the anchor, so the last
	// two calls set both links of the list head to the new frame.
	newsk->next = next;
	newsk->prev = prev;
	set_prev(list, next, newsk);
	set_next(list, prev, newsk);
	list->qlen++;
}

} // namespace

void __skb_queue_head_init(struct sk_buff_head *list)
{
	list->next = list->prev = queue_anchor(list);
	list->qlen = 0;
}

void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	__skb_queue_head_init(list);
}

void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	queue_insert(newsk, queue_anchor(list), list->next, list);
}

void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	queue_insert(newsk, list->prev, queue_anchor(list), list);
}

void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	// Both neighbours are read before the frame's links are cleared. The frame must be on this
	// very list, as qlen is lowered without a check.
	sk_buff *next = skb->next;
	sk_buff *prev = skb->prev;
	list->qlen--;
	skb->next = skb->prev = nullptr;
	set_prev(list, next, prev);
	set_next(list, prev, next);
}

struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}

struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}

// Takes no lock, like the other functions with the underscores: the caller must keep others away
// from the list, as neigh_ifdown does with n->lock.
void __skb_queue_purge(struct sk_buff_head *list)
{
	while (sk_buff *skb = __skb_dequeue(list))
		kfree_skb(skb);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	spin_lock(&list->lock);
	__skb_queue_tail(list, newsk);
	spin_unlock(&list->lock);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	spin_lock(&list->lock);
	sk_buff *skb = __skb_dequeue(list);
	spin_unlock(&list->lock);
	return skb;
}

void skb_queue_purge(struct sk_buff_head *list)
{
	// Locks once for each frame, so kfree_skb runs with the list lock released.
	while (sk_buff *skb = skb_dequeue(list))
		kfree_skb(skb);
}
