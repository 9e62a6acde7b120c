// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the benchmark programs: one simulated machine per process (the
// kernel layer is global), set-up checks that abort, module symbols.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "host/sim/machine.h"
#include "kernel/modules.h"
#include "module/zqv_brel.h"

namespace zqvbench {

// A benchmark on a wrongly set-up machine measures nothing: stop.
[[noreturn]] void fail(const std::string &what);

inline void check(bool ok, const std::string &what)
{
	if (!ok)
		fail(what);
}

template <typename T>
T module_symbol(const char *name)
{
	void *p = kern::module_symbol(name);
	if (!p)
		fail(std::string("module symbol not found: ") + name);
	return reinterpret_cast<T>(p);
}

// Loads the module; unload() at the end checks that nothing is left.
void load(sim::Machine &m);
void unload(sim::Machine &m);

} // namespace zqvbench

#define ZQV(name) (::zqvbench::module_symbol<decltype(&name)>(#name))
