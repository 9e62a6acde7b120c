// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/module_test.h"

#include <linux/rcupdate.h>

namespace zqvtest {

::testing::AssertionResult machine_clean(const sim::Machine &m)
{
	kern::Snapshot live = m.live();
	if (!live.empty())
		return ::testing::AssertionFailure() << "left behind: " << live.describe();
	if (m.bugs())
		return ::testing::AssertionFailure() << m.bugs() << " kernel bug(s):\n" << m.log_text();
	return ::testing::AssertionSuccess();
}

void ModuleTest::SetUp()
{
	ASSERT_EQ(m.load(params_), 0) << m.log_text();
}

void ModuleTest::TearDown()
{
	// Injected failures are switched off first, so the unload and the flush are not hit by them.
	m.fail_off();
	if (m.loaded()) {
		// EXPECT, so the cleanup below still runs after a refused unload.
		EXPECT_EQ(m.unload(), 0) << "rmmod refused: something still pins the module";
	}
	m.flush_ip_state();
	// Waits for pending call_rcu callbacks; memory they free would otherwise still count as live
	// in the check below.
	rcu_barrier();
	EXPECT_TRUE(machine_clean(m));
}

void MachineTest::TearDown()
{
	m.fail_off();
	if (m.loaded()) {
		EXPECT_EQ(m.unload(), 0) << "rmmod refused: something still pins the module";
	}
	m.flush_ip_state();
	rcu_barrier();
	EXPECT_TRUE(machine_clean(m));
}

} // namespace zqvtest
