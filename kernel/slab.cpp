/*
 * Serves kernel-style allocations from malloc, with a hidden header before each object that holds
 * its size and a live or dead mark. kzalloc and kcalloc end in kmalloc, where faults are injected
 * and accounting starts; kfree and ksize step back from the object to its header.
 */
#include "kernel/slab.h"

#include <cstdlib>
#include <cstring>

#include "kernel/accounting.h"
#include "kernel/fault.h"
#include "kernel/mutex.h"

namespace {

constexpr unsigned live_magic = 0x6b6d616c;
constexpr unsigned dead_magic = 0x64656164;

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

} // namespace

void *kmalloc(size_t size, gfp_t flags)
{
	// Runs before fault injection, so the context is checked even when the allocation is made to
	// fail.
	if (gfpflags_allow_blocking(flags))
		might_sleep();
	if (kern::should_fail_alloc(kern::Kind::kmalloc))
		return nullptr;
	auto *h = static_cast<object_header *>(std::malloc(sizeof(object_header) + size));
	if (!h)
		return nullptr;
	h->size = size;
	h->magic = live_magic;
	kern::acct_get(kern::Kind::kmalloc);
	void *p = h + 1;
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
	// Dividing avoids the overflow that multiplying would cause; testing size first avoids
	// dividing by zero.
	if (size && n > static_cast<size_t>(-1) / size)
		return nullptr;
	return kzalloc(n * size, flags);
}

void kfree(const void *p)
{
	if (!p)
		return;
	object_header *h = header_of(p);
	if (h->magic != live_magic) {
		kern::report_bug(h->magic == dead_magic ? "kfree: double free" : "kfree: not a kmalloc object");
		return;
	}
	h->magic = dead_magic;
	kern::acct_put(kern::Kind::kmalloc);
	std::free(h);
}

size_t ksize(const void *p)
{
	return p ? header_of(p)->size : 0;
}
