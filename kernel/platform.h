// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel layer's face towards the machine: attaching a host, CPUs, the
// clock, the log. Module code never includes this.
#pragma once

#include <string>
#include <string_view>

#include "kernel/host.h"
#include <linux/preempt.h>

namespace kern {

// A machine boots by attaching its host and resetting the kernel's state;
// one machine at a time per process.
void boot(host::Host *h, unsigned possible_cpus, unsigned long jiffies_start);
void shutdown();
host::Host *current_host();

void log_line(int level, std::string_view text);

// Per-thread state the data path reads on every frame, defined in
// platform.cpp; constant-initialised, so reading it is a plain TLS load.
// atomic_depth is declared in linux/preempt.h.
extern thread_local constinit unsigned current_cpu;

// CPUs. Every thread runs "on" one CPU (0 unless set); per-CPU data follows it.
unsigned possible_cpus();
inline unsigned this_cpu()
{
	return current_cpu;
}
void set_this_cpu(unsigned cpu);
bool cpu_is_online(unsigned cpu);
void set_cpu_online(unsigned cpu, bool online);

// Time. Advancing runs due timers and then queued work, in process context
// on the calling thread.
void clock_advance(unsigned long ticks);
void clock_reset(unsigned long start);
unsigned long jiffies_now();

// Kernel-context bookkeeping for might_sleep checks.
inline void atomic_enter()
{
	atomic_depth++;
}
inline void atomic_exit()
{
	atomic_depth--;
}
inline bool in_atomic_context()
{
	return atomic_depth > 0;
}

} // namespace kern
