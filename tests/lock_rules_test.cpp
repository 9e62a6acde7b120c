// SPDX-License-Identifier: GPL-2.0-or-later
// The lock rules as PROVE_RCU and lockdep check them: each rule's code
// passes with its protection and is reported as a kernel bug without it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "kernel/accounting.h"
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <linux/rtnetlink.h>
#include <linux/spinlock.h>
#include "support/machine_test.h"

using namespace zqvtest;

namespace {

// Pairs small pieces of locked code with the report the simulated kernel must give when their
// protection is missing. The helpers work on file-wide state, a two-item list, an RCU pointer and
// two locks, which the fixture sets up again before each rule. Every row of the rule table runs as
// its own test, the protected variant first and the bare one second on the same machine, so the
// bug count must go from 0 to 1. The reports quote source expressions, so renaming a variable or
// changing a macro's arguments also changes the text to expect.
struct Item {
	int value;
	struct list_head list;
};

struct Protected {
	int value = 7;
};

DEFINE_SPINLOCK(items_lock);
DEFINE_MUTEX(items_mutex);
LIST_HEAD(items);
Protected target;
Protected __rcu *slot;

// States no condition of its own, so the walk is accepted only in a reader context. The items hold
// 1 and 2, giving 3.
int walk_items()
{
	struct Item *it;
	int sum = 0;
	list_for_each_entry_rcu(it, &items, list)
		sum += it->value;
	return sum;
}

// The extra condition makes holding items_mutex an accepted alternative to a read-side section.
int walk_items_locked()
{
	struct Item *it;
	int sum = 0;
	list_for_each_entry_rcu(it, &items, list, lockdep_is_held(&items_mutex))
		sum += it->value;
	return sum;
}

// Needs rcu_read_lock; a spinlock alone is reported, unlike for the list walk above.
int read_slot()
{
	return rcu_dereference(slot)->value;
}

// Accepts either a read-side section or items_mutex.
int read_slot_checked()
{
	return rcu_dereference_check(slot, lockdep_is_held(&items_mutex))->value;
}

// Accepts the RTNL lock only. The macro expands to the protected form of the dereference, which is
// why its report names rcu_dereference_protected().
int read_slot_rtnl()
{
	return rtnl_dereference(slot)->value;
}

int read_slot_rtnl_or_rcu()
{
	return rcu_dereference_rtnl(slot)->value;
}

// Adds nothing; it only asserts that the calling thread holds items_lock.
void add_item_locked()
{
	lockdep_assert_held(&items_lock);
}

void under_rtnl_only()
{
	ASSERT_RTNL();
}

// Each rule: the code run with the protection the rule asks for, and the
// same code with that protection taken out, which must be reported.
struct Rule {
	// Becomes part of the test's name, so it must be unique and made of letters, digits and
	// underscores.
	const char *name;
	std::function<void()> protected_run;
	std::function<void()> bare_run;
	// A substring to find in the log, not the whole message.
	const char *report;
};

class LockRules : public MachineTest, public ::testing::WithParamInterface<Rule> {
protected:
	void SetUp() override
	{
		RCU_INIT_POINTER(slot, &target);
		// Static, because the global list links to these nodes beyond this call.
		static Item a{1, {}}, b{2, {}};
		// The same nodes are added again for every rule, so the head has to be emptied first;
		// adding a node that is already linked would corrupt the list.
		INIT_LIST_HEAD(&items);
		list_add_tail_rcu(&a.list, &items);
		list_add_tail_rcu(&b.list, &items);
	}
};

const Rule rules[] = {
	{"ReadOutsideReadSide",
	 [] {
		 rcu_read_lock();
		 EXPECT_EQ(read_slot(), 7);
		 rcu_read_unlock();
	 },
	 [] { EXPECT_EQ(read_slot(), 7); }, "rcu_dereference(slot) outside an RCU read-side section"},
	{"ReadUnderSpinlockIsNoReadSide",
	 [] {
		 spin_lock(&items_lock);
		 rcu_read_lock();
		 read_slot();
		 rcu_read_unlock();
		 spin_unlock(&items_lock);
	 },
	 [] {
		 // The spinlock stays in the bare run, which shows that it does not stand in for the
		 // read-side section.
		 spin_lock(&items_lock);
		 read_slot();
		 spin_unlock(&items_lock);
	 },
	 "rcu_dereference(slot) outside"},
	{"CheckedReadWithoutItsLock",
	 [] {
		 mutex_lock(&items_mutex);
		 EXPECT_EQ(read_slot_checked(), 7);
		 mutex_unlock(&items_mutex);
		 // The second accepted protection is tried after the mutex is released, so each is shown
		 // to be enough alone.
		 rcu_read_lock();
		 EXPECT_EQ(read_slot_checked(), 7);
		 rcu_read_unlock();
	 },
	 [] { read_slot_checked(); }, "rcu_dereference_check(slot, lockdep_is_held(&items_mutex))"},
	{"ListWalkWithoutSectionOrLock",
	 [] {
		 rcu_read_lock();
		 EXPECT_EQ(walk_items(), 3);
		 rcu_read_unlock();
		 // A context that cannot be preempted holds off the grace period too.
		 spin_lock(&items_lock);
		 EXPECT_EQ(walk_items(), 3);
		 spin_unlock(&items_lock);
	 },
	 [] { EXPECT_EQ(walk_items(), 3); }, "RCU-list traversed in non-reader section: list_for_each_entry_rcu(it, &items)"},
	{"ListWalkWithoutItsCondition",
	 [] {
		 mutex_lock(&items_mutex);
		 EXPECT_EQ(walk_items_locked(), 3);
		 mutex_unlock(&items_mutex);
	 },
	 [] { walk_items_locked(); }, "list_for_each_entry_rcu(it, &items, lockdep_is_held(&items_mutex))"},
	{"RtnlDereferenceWithoutRtnl",
	 [] {
		 rtnl_lock();
		 EXPECT_EQ(read_slot_rtnl(), 7);
		 EXPECT_EQ(read_slot_rtnl_or_rcu(), 7);
		 rtnl_unlock();
		 // Without RTNL now: only the combined helper may run here, as read_slot_rtnl would be
		 // reported.
		 rcu_read_lock();
		 EXPECT_EQ(read_slot_rtnl_or_rcu(), 7);
		 rcu_read_unlock();
	 },
	 [] { read_slot_rtnl(); }, "suspicious rcu_dereference_protected() usage: lockdep_rtnl_is_held()"},
	{"RcuOrRtnlWithNeither", [] {
		 rtnl_lock();
		 read_slot_rtnl_or_rcu();
		 rtnl_unlock();
	 },
	 [] { read_slot_rtnl_or_rcu(); }, "rcu_dereference_check(slot, lockdep_rtnl_is_held())"},
	{"MissingRtnl",
	 [] {
		 rtnl_lock();
		 under_rtnl_only();
		 rtnl_unlock();
	 },
	 [] { under_rtnl_only(); }, "RTNL: assertion failed"},
	{"SpinlockNotHeld",
	 [] {
		 spin_lock(&items_lock);
		 add_item_locked();
		 spin_unlock(&items_lock);
	 },
	 [] { add_item_locked(); }, "lockdep_assert_held(&items_lock): not held"},
	{"SpinlockHeldByAnotherThread",
	 [] {
		 spin_lock(&items_lock);
		 add_item_locked();
		 spin_unlock(&items_lock);
	 },
	 [] {
		 spin_lock(&items_lock);
		 // The lock is held, but by the parent thread, so the check must look at the owner and not
		 // just at whether it is locked. Joining before the unlock keeps it held throughout.
		 std::thread(add_item_locked).join();
		 spin_unlock(&items_lock);
	 },
	 "lockdep_assert_held(&items_lock): not held"},
	{"HeldOnceNotHeld",
	 [] {
		 spin_lock(&items_lock);
		 lockdep_assert_held_once(&items_lock);
		 spin_unlock(&items_lock);
	 },
	 [] { lockdep_assert_held_once(&items_lock); }, "lockdep_assert_held(&items_lock): not held"},
	{"NotHeldButHeld",
	 [] { lockdep_assert_not_held(&items_mutex); },
	 [] {
		 // Reversed from the other rules: here taking the lock is the violation.
		 mutex_lock(&items_mutex);
		 lockdep_assert_not_held(&items_mutex);
		 mutex_unlock(&items_mutex);
	 },
	 "lockdep_assert_not_held(&items_mutex): held"},
	{"MutexHeldByAnotherThread",
	 [] {
		 mutex_lock(&items_mutex);
		 lockdep_assert_held(&items_mutex);
		 mutex_unlock(&items_mutex);
	 },
	 [] {
		 mutex_lock(&items_mutex);
		 std::thread([] { lockdep_assert_held(&items_mutex); }).join();
		 mutex_unlock(&items_mutex);
	 },
	 "lockdep_assert_held(&items_mutex): not held"},
};

TEST_P(LockRules, ReportedOnlyWithoutTheProtection)
{
	const Rule &r = GetParam();
	r.protected_run();
	EXPECT_EQ(m.bugs(), 0) << m.log_text();
	// A report does not stop the access, so bare runs still read the right values and return.
	// Exactly one report is allowed.
	r.bare_run();
	EXPECT_EQ(m.bugs(), 1);
	EXPECT_NE(m.log_text().find(r.report), std::string::npos) << m.log_text();
	kern::acct_reset();
}

// Names each test after its rule, such as
// Kernel/LockRules.ReportedOnlyWithoutTheProtection/MissingRtnl.
INSTANTIATE_TEST_SUITE_P(Kernel, LockRules, ::testing::ValuesIn(rules),
			 [](const ::testing::TestParamInfo<Rule> &i) { return i.param.name; });

} // namespace
