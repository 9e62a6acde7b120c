// SPDX-License-Identifier: GPL-2.0-or-later
// The tick counter at HZ 100. The machine's clock moves it; it may start
// anywhere, including just before it wraps.
#pragma once

#include <atomic>

#include <linux/types.h>

#define HZ 100

extern std::atomic<unsigned long> jiffies_counter;
#define jiffies (jiffies_counter.load(std::memory_order_relaxed))

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return static_cast<unsigned int>(j * (1000 / HZ));
}

static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return (m + (1000 / HZ) - 1) / (1000 / HZ);
}
