// SPDX-License-Identifier: GPL-2.0-or-later
// Preemption as the lock checks see it: spinlocks, RCU read-side sections
// and softirqs each keep the calling thread from being preempted.
#pragma once

namespace kern {
// Nesting of all of these on the calling thread; a plain TLS load, as the
// kernel layer is linked into the program.
[[gnu::tls_model("initial-exec")]] extern thread_local constinit int atomic_depth;
} // namespace kern

static inline bool in_atomic(void)
{
	return kern::atomic_depth > 0;
}

#define preemptible() (!in_atomic())
