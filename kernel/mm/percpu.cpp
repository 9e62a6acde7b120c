// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/percpu.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/accounting.h"
#include "kernel/fault.h"
#include <linux/mutex.h>
#include "kernel/platform.h"

namespace {

// Copies are a cache line apart, so CPUs never share one.
constexpr size_t line = 64;

using area_header = percpu_area_header;
// The copies start right after the header, so a header of exactly one line leaves them
// line-aligned.
static_assert(alignof(area_header) == line && sizeof(area_header) == line);

constexpr unsigned area_magic = 0x70637075;

area_header *header_of(void *p)
{
	return reinterpret_cast<area_header *>(static_cast<char *>(p) - sizeof(area_header));
}

} // namespace

unsigned int kern_nr_cpu_ids(void)
{
	return kern::possible_cpus();
}

unsigned int smp_processor_id(void)
{
	return kern::this_cpu();
}

bool cpu_online(unsigned int cpu)
{
	return kern::cpu_is_online(cpu);
}

void *__alloc_percpu(size_t size, size_t align)
{
	might_sleep();
	// The block is aligned to one line and no further, so a stricter request fails here.
	if (align > line || kern::should_fail_alloc(kern::Kind::percpu))
		return nullptr;
	// Rounds up to whole lines: 1 to 64 bytes give 64, 65 give 128. Zero stays zero and is raised
	// to one line below.
	size_t stride = (size + line - 1) / line * line;
	if (!stride)
		stride = line;
	// Header and stride are both multiples of line, so total is too, as aligned_alloc wants.
	size_t total = sizeof(area_header) + stride * kern::possible_cpus();
	void *raw = std::aligned_alloc(line, total);
	if (!raw)
		return nullptr;
	std::memset(raw, 0, total);
	auto *h = static_cast<area_header *>(raw);
	h->stride = stride;
	h->magic = area_magic;
	kern::acct_get(kern::Kind::percpu);
	return h + 1;
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	area_header *h = header_of(ptr);
	// On a mismatch, neither the memory nor the accounting is touched.
	if (h->magic != area_magic) {
		kern::report_bug("free_percpu: not a per-CPU area");
		return;
	}
	h->magic = 0;
	kern::acct_put(kern::Kind::percpu);
	std::free(h);
}
