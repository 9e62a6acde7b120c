// SPDX-License-Identifier: GPL-2.0-or-later
// Atomic counters.
#pragma once

#include <atomic>

struct atomic_t {
	std::atomic<int> counter;
};

#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v)
{
	return v->counter.load(std::memory_order_relaxed);
}

static inline int atomic_read_acquire(const atomic_t *v)
{
	return v->counter.load(std::memory_order_acquire);
}

static inline void atomic_set(atomic_t *v, int i)
{
	v->counter.store(i, std::memory_order_relaxed);
}

static inline void atomic_inc(atomic_t *v)
{
	v->counter.fetch_add(1, std::memory_order_relaxed);
}

static inline void atomic_dec(atomic_t *v)
{
	v->counter.fetch_sub(1, std::memory_order_relaxed);
}

static inline int atomic_inc_return(atomic_t *v)
{
	return v->counter.fetch_add(1) + 1;
}

static inline bool atomic_dec_and_test(atomic_t *v)
{
	return v->counter.fetch_sub(1) == 1;
}

// Adds one unless the count is 0 (the object is on its way out), or below,
// which only a bug makes it: whether it did.
static inline bool atomic_inc_not_zero(atomic_t *v)
{
	int n = v->counter.load();
	do {
		if (n <= 0)
			return false;
	} while (!v->counter.compare_exchange_weak(n, n + 1));
	return true;
}

static inline void atomic_add(int i, atomic_t *v)
{
	v->counter.fetch_add(i, std::memory_order_relaxed);
}
