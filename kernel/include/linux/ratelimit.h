// SPDX-License-Identifier: GPL-2.0-or-later
// Rate limiting of log lines, one state per call site.
#pragma once

#include <atomic>

#include <linux/jiffies.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	std::atomic<int> lock;
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
};

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	ratelimit_state name = { { 0 }, (interval_init), (burst_init), 0, 0, 0 }

// Non-zero when the caller may print now.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
