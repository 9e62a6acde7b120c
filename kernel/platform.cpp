// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/platform.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "kernel/accounting.h"
#include "kernel/fault.h"

namespace kern {
namespace {

// Keeps the state of the one machine a process can run: its host, its CPU count and which CPUs are
// online. boot aborts if a host is attached, then rebuilds the CPU table, resets accounting, fault
// injection and the clock, and publishes the host last. shutdown only detaches the host; log lines
// then go to stderr.
std::atomic<host::Host *> the_host{nullptr};
unsigned cpus = 1;
std::vector<std::atomic<bool>> *online;
} // namespace

thread_local constinit unsigned current_cpu = 0;
thread_local constinit int atomic_depth = 0;

void boot(host::Host *h, unsigned possible_cpus, unsigned long jiffies_start)
{
	if (the_host.load())
		std::fprintf(stderr, "kernel: a machine is already running\n"), std::abort();
	// Zero counts as one, so that CPU 0, where each thread starts, exists.
	cpus = possible_cpus ? possible_cpus : 1;
	delete online;
	online = new std::vector<std::atomic<bool>>(cpus);
	for (auto &o : *online)
		o.store(true);
	// Resets only the booting thread; the variable is thread-local, so other threads keep their
	// CPU.
	current_cpu = 0;
	acct_reset();
	fault_off();
	clock_reset(jiffies_start);
	the_host.store(h);
}

void shutdown()
{
	the_host.store(nullptr);
}

host::Host *current_host()
{
	return the_host.load(std::memory_order_relaxed);
}

void log_line(int level, std::string_view text)
{
	host::Host *h = current_host();
	if (h)
		h->log(level, text);
	else
		std::fprintf(stderr, "<%d>%.*s", level, static_cast<int>(text.size()), text.data());
}

unsigned possible_cpus()
{
	return cpus;
}

void set_this_cpu(unsigned cpu)
{
	// Two threads on one CPU would race on its per-CPU data, which the
	// kernel never allows: a caller naming a CPU the machine lacks is wrong.
	if (cpu >= cpus)
		std::fprintf(stderr, "kernel: no CPU %u on a machine with %u\n", cpu, cpus), std::abort();
	current_cpu = cpu;
}

bool cpu_is_online(unsigned cpu)
{
	return cpu < cpus && (*online)[cpu].load(std::memory_order_relaxed);
}

void set_cpu_online(unsigned cpu, bool on)
{
	if (cpu < cpus)
		(*online)[cpu].store(on);
}

} // namespace kern
