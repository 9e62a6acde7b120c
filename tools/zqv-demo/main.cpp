// Boots a simulated machine, loads the module, lets a minute pass so that
// the ageing work runs once, and unloads it, printing the kernel log.
#include <chrono>
#include <cstdio>

#include "host/sim/machine.h"

int main()
{
	sim::Machine m;
	m.on_log([](const sim::LogLine &l) { std::printf("<%d>%s", l.level, l.text.c_str()); });
	int err = m.load();
	std::printf("load: %d\n", err);
	if (err)
		return 1;
	m.advance(std::chrono::seconds(61));
	m.unload();
	std::printf("unload: live objects %s\n", m.live().describe().c_str());
	return m.live().empty() && m.bugs() == 0 ? 0 : 1;
}
