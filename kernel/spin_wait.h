// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting for a lock word held by another CPU: pauses that double up to a
// cap, so that waiters leave the line alone while the holder works, then a
// yield on every further round once the wait is long enough that the holder
// has likely lost its host CPU (our CPUs are threads and can be preempted).
#pragma once

#include <sched.h>

#include <linux/compiler.h>

namespace kern {

class SpinWait {
public:
	void once()
	{
		if (spent_ >= yield_after) {
			sched_yield();
			return;
		}
		for (unsigned int i = 0; i < pauses_; i++)
			cpu_relax();
		spent_ += pauses_;
		if (pauses_ < max_pauses)
			pauses_ <<= 1;
	}

private:
	static constexpr unsigned int max_pauses = 64;
	static constexpr unsigned int yield_after = 1024;
	unsigned int pauses_ = 1;
	unsigned int spent_ = 0;
};

} // namespace kern
