// SPDX-License-Identifier: GPL-2.0-or-later
// Per-CPU areas and the CPU iterators. Every possible CPU has its own copy;
// a CPU taken offline keeps what it holds.
#pragma once

#include <cstddef>

#include <linux/types.h>

#define __percpu

unsigned int kern_nr_cpu_ids(void);
#define nr_cpu_ids kern_nr_cpu_ids()
unsigned int smp_processor_id(void);
bool cpu_online(unsigned int cpu);

void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
// An area follows a header, a cache line long, that holds the distance
// between copies; the data path finds its copy without a call.
struct alignas(64) percpu_area_header {
	size_t stride;
	unsigned magic;
};

static inline void *__per_cpu_ptr(void *ptr, unsigned int cpu)
{
	return static_cast<char *>(ptr) + (static_cast<percpu_area_header *>(ptr) - 1)->stride * cpu;
}

#define alloc_percpu(type) static_cast<type *>(__alloc_percpu(sizeof(type), alignof(type)))
#define per_cpu_ptr(ptr, cpu) static_cast<decltype(ptr)>(__per_cpu_ptr((void *)(ptr), (cpu)))
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++)
#define for_each_online_cpu(cpu)                                                   \
	for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++)                               \
		if (!cpu_online(cpu)) {                                            \
		} else
