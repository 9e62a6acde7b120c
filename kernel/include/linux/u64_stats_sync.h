// SPDX-License-Identifier: GPL-2.0-or-later
// Tear-free 64-bit counters for a 32-bit target: a sequence count per
// writer, readers retry across a concurrent update.
#pragma once

#include <atomic>

#include <linux/compiler.h>
#include <linux/kcsan.h>
#include <linux/types.h>

struct u64_stats_sync {
	std::atomic<unsigned> seq;
	// On a 32-bit kernel the sequence count has a lockdep key, which
	// u64_stats_init gives it; dynamic memory has none before that.
	bool initialized;
};

// A count used before u64_stats_init: reported as lockdep reports it.
void u64_stats_uninitialized(const struct u64_stats_sync *syncp);

static inline void u64_stats_init(struct u64_stats_sync *syncp)
{
	syncp->seq.store(0, std::memory_order_relaxed);
	syncp->initialized = true;
}

// One writer per sequence count (its CPU): a load and a store, no locked
// read-modify-write.
static inline void u64_stats_update_begin(struct u64_stats_sync *syncp)
{
	if (unlikely(!syncp->initialized))
		u64_stats_uninitialized(syncp);
	syncp->seq.store(syncp->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_release);
}

static inline void u64_stats_update_end(struct u64_stats_sync *syncp)
{
	std::atomic_thread_fence(std::memory_order_release);
	syncp->seq.store(syncp->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

static inline unsigned int u64_stats_fetch_begin(const struct u64_stats_sync *syncp)
{
	unsigned int seq;

	if (unlikely(!syncp->initialized))
		u64_stats_uninitialized(syncp);
	while ((seq = syncp->seq.load(std::memory_order_acquire)) & 1)
		cpu_relax();
	kcsan_nestable_atomic_begin();
	return seq;
}

static inline bool u64_stats_fetch_retry(const struct u64_stats_sync *syncp, unsigned int start)
{
	std::atomic_thread_fence(std::memory_order_acquire);
	kcsan_nestable_atomic_end();
	return syncp->seq.load(std::memory_order_relaxed) != start;
}
