// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench_support.h"

#include <linux/rcupdate.h>

namespace zqvbench {

// Stops the process with status 2 when set-up fails; unloading also fails on anything left behind
// or a counted kernel bug.
void fail(const std::string &what)
{
	std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
	std::exit(2);
}

void load(sim::Machine &m)
{
	int err = m.load();
	check(err == 0, "load: " + std::to_string(err) + "\n" + m.log_text());
}

void unload(sim::Machine &m)
{
	m.fail_off();
	if (m.loaded())
		m.unload();
	m.flush_ip_state();
	// Waits for pending RCU callbacks, whose deferred frees could otherwise show up as leftovers.
	rcu_barrier();
	kern::Snapshot live = m.live();
	check(live.empty(), "left behind: " + live.describe());
	check(m.bugs() == 0, std::to_string(m.bugs()) + " kernel bug(s):\n" + m.log_text());
}

} // namespace zqvbench
