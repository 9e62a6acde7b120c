// SPDX-License-Identifier: GPL-2.0-or-later
// Fixture: a simulated machine without the module; teardown fails the test
// if anything is left: allocations, references, or a kernel bug.
#pragma once

#include <gtest/gtest.h>

#include "host/sim/machine.h"

namespace zqvtest {

// Everything is released: nothing live, no bug reported.
::testing::AssertionResult machine_clean(const sim::Machine &m);

class MachineTest : public ::testing::Test {
protected:
	explicit MachineTest(sim::Config config = {}) : m(config) {}
	void TearDown() override;

	sim::Machine m;
};

} // namespace zqvtest
