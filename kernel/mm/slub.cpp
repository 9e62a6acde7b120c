// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/slab.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "kernel/accounting.h"
#include "kernel/fault.h"
#include <linux/mutex.h>
#include <linux/types.h>

// Without the sanitizers small objects come from size-class slabs with no
// per-object header, as the kernel's kmalloc caches do.

namespace {

constexpr unsigned live_magic = 0x6b6d616c;
constexpr unsigned dead_magic = 0x64656164;

#ifdef ZQV_SLAB_PER_OBJECT

// Precedes every object; 16 bytes keep the object 16-byte aligned.
struct alignas(16) object_header {
	size_t size;
	unsigned magic;
};

object_header *header_of(const void *p)
{
	return reinterpret_cast<object_header *>(const_cast<char *>(static_cast<const char *>(p)) -
						 sizeof(object_header));
}

void *object_alloc(size_t size)
{
	auto *h = static_cast<object_header *>(std::malloc(sizeof(object_header) + size));
	if (!h)
		return nullptr;
	h->size = size;
	h->magic = live_magic;
	return h + 1;
}

// False when p is not a live object (reported).
bool object_free(const void *p)
{
	object_header *h = header_of(p);
	// Read bytewise: a pointer into an object need not be aligned.
	unsigned magic;
	std::memcpy(&magic, reinterpret_cast<char *>(h) + offsetof(object_header, magic), sizeof(magic));
	if (magic != live_magic) {
		kern::report_bug(magic == dead_magic ? "kfree: double free" : "kfree: not a kmalloc object");
		return false;
	}
	h->magic = dead_magic;
	std::free(h);
	return true;
}

size_t object_size(const void *p)
{
	return header_of(p)->size;
}

size_t idle_bytes()
{
	return 0;
}

size_t mapped_bytes()
{
	return 0;
}

#else

// Every object lies in the first block_size bytes of an aligned region
// whose start says what it is: a slab block of one size class, or a large
// object of its own. No object carries a header.
constexpr size_t block_size = size_t{64} << 10;
// Slabs and big arrays are mapped in huge pages where the system has them,
// as the kernel's direct map is: a table walk then costs a cache miss, not
// also a TLB miss.
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t small_page = size_t{4} << 10;
constexpr size_t arena_blocks = huge_page / block_size;
constexpr unsigned slab_magic = 0x736c6162;
constexpr size_t large_room = 64;
constexpr size_t max_small = 8192;

constexpr std::array<unsigned, 15> class_sizes = {8,   16,  32,  48,   64,   96,   128, 192,
						  256, 384, 512, 1024, 2048, 4096, 8192};
constexpr unsigned nclasses = class_sizes.size();

struct class_layout {
	unsigned size;
	unsigned nobj;
	unsigned first; // offset of the first object in its block
};

struct block_header {
	unsigned magic;
	unsigned cls;
};

// A block: its header, a bitmap of the objects handed out (catches double
// and invalid frees), then the objects.
constexpr size_t bitmap_offset = 64;

constexpr size_t round_up(size_t v, size_t a)
{
	return (v + a - 1) / a * a;
}

constexpr std::array<class_layout, nclasses> layouts = [] {
	std::array<class_layout, nclasses> l{};
	for (unsigned c = 0; c < nclasses; c++) {
		size_t size = class_sizes[c];
		size_t nobj = (block_size - bitmap_offset) / size;
		size_t first = round_up(bitmap_offset + (nobj + 63) / 64 * 8, 64);
		nobj = (block_size - first) / size;
		l[c] = {static_cast<unsigned>(size), static_cast<unsigned>(nobj), static_cast<unsigned>(first)};
	}
	return l;
}();

constexpr std::array<unsigned char, max_small / 8 + 1> class_by_size = [] {
	std::array<unsigned char, max_small / 8 + 1> t{};
	unsigned c = 0;
	for (size_t i = 0; i < t.size(); i++) {
		while (class_sizes[c] < i * 8)
			c++;
		t[i] = static_cast<unsigned char>(c);
	}
	return t;
}();

struct large_header {
	// Where glibc keeps its free-list links in a freed chunk: the magic
	// after them outlives a free, so that a second one is told apart.
	unsigned char heap_links[32];
	unsigned magic;
	size_t size;
	size_t mapped; // bytes of its own mapping, or 0 from the C heap
};
static_assert(sizeof(large_header) <= large_room);

struct pool {
	std::mutex lock;
	void *head = nullptr;
	std::atomic<size_t> nfree{0};
};

struct slab_state {
	std::array<pool, nclasses> pools;
	std::mutex arena_lock;
	char *arena = nullptr;
	size_t arena_left = 0;
	size_t blocks_mapped = 0;
	std::atomic<size_t> arena_idle{0};
	std::atomic<size_t> mapped{0};
};

// Never destroyed: threads give their caches back when they exit, which
// may be after static destructors ran.
slab_state &state()
{
	static slab_state *s = new slab_state;
	return *s;
}

void *next_of(void *p)
{
	void *n;
	std::memcpy(&n, p, sizeof(n));
	return n;
}

void set_next(void *p, void *n)
{
	std::memcpy(p, &n, sizeof(n));
}

block_header *block_of(const void *p)
{
	return reinterpret_cast<block_header *>(reinterpret_cast<uintptr_t>(p) & ~(block_size - 1));
}

std::atomic_ref<u64> live_word(block_header *b, size_t idx)
{
	auto *words = reinterpret_cast<u64 *>(reinterpret_cast<char *>(b) + bitmap_offset);
	return std::atomic_ref<u64>(words[idx / 64]);
}

// bytes (a multiple of small_page) aligned to align, in huge pages from
// one huge page on.
char *map_aligned(size_t bytes, size_t align)
{
	size_t span = bytes + align;
	void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		return nullptr;
	char *start = static_cast<char *>(m);
	char *p = reinterpret_cast<char *>(round_up(reinterpret_cast<uintptr_t>(start), align));
	if (p > start)
		munmap(start, static_cast<size_t>(p - start));
	if (size_t tail = static_cast<size_t>(start + span - (p + bytes)))
		munmap(p + bytes, tail);
	if (bytes >= huge_page)
		madvise(p, bytes, MADV_HUGEPAGE);
	state().mapped.fetch_add(bytes, std::memory_order_relaxed);
	return p;
}

char *map_huge(size_t bytes)
{
	return map_aligned(bytes, huge_page);
}

void unmap(void *p, size_t bytes)
{
	munmap(p, bytes);
	state().mapped.fetch_sub(bytes, std::memory_order_relaxed);
}

char *new_block()
{
	slab_state &s = state();
	std::lock_guard g(s.arena_lock);
	if (!s.arena_left) {
		// Block by block until the slabs fill a huge page, so that a
		// small kernel does not hold one.
		bool small = s.blocks_mapped < arena_blocks;
		s.arena = small ? map_aligned(block_size, block_size) : map_huge(huge_page);
		if (!s.arena)
			return nullptr;
		s.arena_left = small ? 1 : arena_blocks;
	}
	s.blocks_mapped++;
	char *b = s.arena;
	s.arena += block_size;
	s.arena_left--;
	s.arena_idle.store(s.arena_left * block_size, std::memory_order_relaxed);
	return b;
}

// The caller holds the pool's lock.
bool grow(unsigned c, pool &pl)
{
	char *b = new_block();
	if (!b)
		return false;
	const class_layout &l = layouts[c];
	std::memset(b, 0, l.first);
	auto *h = reinterpret_cast<block_header *>(b);
	h->magic = slab_magic;
	h->cls = c;
	void *head = pl.head;
	for (unsigned i = l.nobj; i-- > 0;) {
		char *obj = b + l.first + size_t{i} * l.size;
		set_next(obj, head);
		head = obj;
	}
	pl.head = head;
	pl.nfree.fetch_add(l.nobj, std::memory_order_relaxed);
	return true;
}

// Per-thread free lists, refilled from and flushed to the class pools in
// batches, so the common allocation and free take no lock.
constexpr unsigned batch = 32;

struct thread_cache {
	std::array<void *, nclasses> head{};
	std::array<unsigned, nclasses> count{};
	bool dead = false;

	~thread_cache();
};

// Hands the first n objects of the list at head to the pool; returns the rest.
void *give_back(unsigned c, void *head, unsigned n)
{
	void *tail = head;
	for (unsigned i = 1; i < n; i++)
		tail = next_of(tail);
	void *rest = next_of(tail);
	pool &pl = state().pools[c];
	std::lock_guard g(pl.lock);
	set_next(tail, pl.head);
	pl.head = head;
	pl.nfree.fetch_add(n, std::memory_order_relaxed);
	return rest;
}

thread_cache::~thread_cache()
{
	for (unsigned c = 0; c < nclasses; c++)
		if (count[c])
			give_back(c, head[c], count[c]);
	dead = true;
}

thread_local thread_cache cache;

// Takes up to n objects from the pool; how many were taken.
unsigned take(unsigned c, void **out, unsigned n)
{
	pool &pl = state().pools[c];
	std::lock_guard g(pl.lock);
	if (!pl.head && !grow(c, pl))
		return 0;
	void *first = pl.head, *last = first;
	unsigned got = 1;
	while (got < n && next_of(last)) {
		last = next_of(last);
		got++;
	}
	pl.head = next_of(last);
	set_next(last, nullptr);
	pl.nfree.fetch_sub(got, std::memory_order_relaxed);
	*out = first;
	return got;
}

void *slab_alloc(unsigned c)
{
	thread_cache &tc = cache;
	void *p;
	if (tc.dead) {
		if (!take(c, &p, 1))
			return nullptr;
	} else {
		if (!tc.head[c]) {
			tc.count[c] = take(c, &tc.head[c], batch);
			if (!tc.count[c])
				return nullptr;
		}
		p = tc.head[c];
		tc.head[c] = next_of(p);
		tc.count[c]--;
	}
	block_header *b = block_of(p);
	size_t idx = static_cast<size_t>(static_cast<char *>(p) - reinterpret_cast<char *>(b) - layouts[c].first) /
		     layouts[c].size;
	u64 bit = u64{1} << (idx % 64);
	if (live_word(b, idx).fetch_or(bit, std::memory_order_relaxed) & bit)
		kern::report_bug("kmalloc: a free object was still in use");
	return p;
}

void slab_free(unsigned c, void *p)
{
	thread_cache &tc = cache;
	if (tc.dead) {
		set_next(p, nullptr);
		give_back(c, p, 1);
		return;
	}
	set_next(p, tc.head[c]);
	tc.head[c] = p;
	if (++tc.count[c] >= 2 * batch) {
		tc.head[c] = give_back(c, tc.head[c], batch);
		tc.count[c] -= batch;
	}
}

void *large_alloc(size_t size)
{
	void *base = nullptr;
	size_t mapped = 0;
	if (large_room + size >= huge_page) {
		mapped = round_up(large_room + size, small_page);
		base = map_huge(mapped);
		if (!base)
			return nullptr;
	} else if (posix_memalign(&base, block_size, large_room + size)) {
		return nullptr;
	}
	auto *h = static_cast<large_header *>(base);
	h->magic = live_magic;
	h->size = size;
	h->mapped = mapped;
	return static_cast<char *>(base) + large_room;
}

void *object_alloc(size_t size)
{
	if (size > max_small)
		return large_alloc(size);
	return slab_alloc(class_by_size[(size + 7) / 8]);
}

// The index of p in its slab block, or -1 when p is not an object's start.
long slab_index(block_header *b, const void *p)
{
	const class_layout &l = layouts[b->cls];
	size_t off = static_cast<size_t>(static_cast<const char *>(p) - reinterpret_cast<char *>(b));
	if (off < l.first || (off - l.first) % l.size || (off - l.first) / l.size >= l.nobj)
		return -1;
	return static_cast<long>((off - l.first) / l.size);
}

bool object_free(const void *p)
{
	block_header *b = block_of(p);
	if (b->magic == slab_magic && b->cls < nclasses) {
		long idx = slab_index(b, p);
		if (idx < 0) {
			kern::report_bug("kfree: not a kmalloc object");
			return false;
		}
		u64 bit = u64{1} << (idx % 64);
		if (!(live_word(b, static_cast<size_t>(idx)).fetch_and(~bit, std::memory_order_relaxed) & bit)) {
			kern::report_bug("kfree: double free");
			return false;
		}
		slab_free(b->cls, const_cast<void *>(p));
		return true;
	}
	auto *h = reinterpret_cast<large_header *>(b);
	if (p != reinterpret_cast<char *>(b) + large_room || h->magic != live_magic) {
		kern::report_bug(h->magic == dead_magic ? "kfree: double free" : "kfree: not a kmalloc object");
		return false;
	}
	h->magic = dead_magic;
	if (h->mapped)
		unmap(b, h->mapped);
	else
		std::free(b);
	return true;
}

size_t object_size(const void *p)
{
	block_header *b = block_of(p);
	if (b->magic == slab_magic)
		return layouts[b->cls].size;
	return reinterpret_cast<large_header *>(b)->size;
}

size_t idle_bytes()
{
	slab_state &s = state();
	size_t n = s.arena_idle.load(std::memory_order_relaxed);
	for (unsigned c = 0; c < nclasses; c++)
		n += s.pools[c].nfree.load(std::memory_order_relaxed) * layouts[c].size;
	return n;
}

size_t mapped_bytes()
{
	return state().mapped.load(std::memory_order_relaxed);
}

#endif

} // namespace

void *kmalloc(size_t size, gfp_t flags)
{
	if (gfpflags_allow_blocking(flags))
		might_sleep();
	if (kern::should_fail_alloc(kern::Kind::kmalloc))
		return nullptr;
	void *p = object_alloc(size);
	if (!p)
		return nullptr;
	kern::acct_get(kern::Kind::kmalloc);
	if (flags & __GFP_ZERO)
		std::memset(p, 0, size);
	return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size && n > static_cast<size_t>(-1) / size)
		return nullptr;
	return kzalloc(n * size, flags);
}

void kfree(const void *p)
{
	if (!p)
		return;
	if (object_free(p))
		kern::acct_put(kern::Kind::kmalloc);
}

size_t ksize(const void *p)
{
	return p ? object_size(p) : 0;
}

void *kvmalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags);
}

void *kvzalloc(size_t size, gfp_t flags)
{
	return kzalloc(size, flags);
}

void kvfree(const void *p)
{
	kfree(p);
}

size_t kern::slab_idle_bytes()
{
	return idle_bytes();
}

size_t kern::slab_mapped_bytes()
{
	return mapped_bytes();
}
