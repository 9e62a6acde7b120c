// SPDX-License-Identifier: GPL-2.0-or-later
// Fixture: a simulated machine with the module loaded. Teardown unloads it
// and fails the test if anything is left: allocations, per-CPU areas,
// references, or a bug the kernel layer detected.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kernel/modules.h"
#include "module/zqv_brel.h"
#include "support/machine_test.h"

namespace sim {
inline void PrintTo(Verdict v, std::ostream *os)
{
	*os << verdict_name(v);
}
} // namespace sim

namespace zqvtest {

// A symbol of the loaded module image, typed as declared in its header.
template <typename T>
T module_symbol(const char *name)
{
	void *p = kern::module_symbol(name);
	if (!p)
		throw std::runtime_error(std::string("module symbol not found: ") + name);
	return reinterpret_cast<T>(p);
}

class ModuleTest : public ::testing::Test {
protected:
	explicit ModuleTest(sim::Config config = {}, kern::ParamList params = {})
		: m(config), params_(std::move(params))
	{
	}

	void SetUp() override;
	void TearDown() override;

	sim::Machine m;

private:
	kern::ParamList params_;
};

} // namespace zqvtest

// A function or variable of the loaded module: ZQV(zqv_tunnel_add)(...),
// ZQV(zqv_ctx)->eth_mtu.
#define ZQV(name) (::zqvtest::module_symbol<decltype(&name)>(#name))
