// SPDX-License-Identifier: GPL-2.0-or-later
// Spinlocks, and the lock checks that ask who holds one.
#include <cstdio>

#include "kernel/accounting.h"
#include <linux/lockdep.h>
#include "kernel/platform.h"
#include "kernel/spin_wait.h"
#include <linux/spinlock.h>
#include <linux/u64_stats_sync.h>

namespace {

// A spinlock holds its holder's token, so that lock checks can ask who
// holds it; never 0, which means unlocked.
std::atomic<unsigned> next_token{1};
// 0 until this thread first needs a token, then fixed for the thread's life.
thread_local unsigned my_token;

unsigned self_token()
{
	if (!my_token) {
		// The counter may wrap to 0, which would read as unlocked, so that value is skipped.
		// Relaxed order will do, as only the number itself matters.
		do
			my_token = next_token.fetch_add(1, std::memory_order_relaxed);
		while (!my_token);
	}
	return my_token;
}

} // namespace

void spin_lock_init(spinlock_t *lock)
{
	lock->locked.store(0, std::memory_order_relaxed);
}

void spin_lock(spinlock_t *lock)
{
	const unsigned me = self_token();

	// Entered before the first attempt, so the thread counts as atomic while it spins as well as
	// while it holds the lock.
	kern::atomic_enter();
	kern::SpinWait wait;
	for (;;) {
		// A failed exchange overwrites expected with the value it found, so it is set back to 0
		// for each attempt.
		unsigned expected = 0;
		if (lock->locked.compare_exchange_weak(expected, me, std::memory_order_acquire,
							 std::memory_order_relaxed))
			return;
		// Waits with plain loads and retries the exchange only once the lock looks free, which
		// spares the cache line from constant writes.
		while (lock->locked.load(std::memory_order_relaxed))
			wait.once();
	}
}

void spin_unlock(spinlock_t *lock)
{
	// Release pairs with the acquire in spin_lock and spin_trylock: the next holder sees what was
	// written under the lock.
	lock->locked.store(0, std::memory_order_release);
	kern::atomic_exit();
}

bool spin_trylock(spinlock_t *lock)
{
	unsigned expected = 0;
	if (!lock->locked.compare_exchange_strong(expected, self_token(), std::memory_order_acquire))
		return false;
	// Only a successful attempt enters atomic context, so a caller that gets false has nothing to
	// undo.
	kern::atomic_enter();
	return true;
}

bool spin_is_locked(spinlock_t *lock)
{
	return lock->locked.load(std::memory_order_relaxed) != 0;
}

bool lockdep_is_held(const spinlock_t *lock)
{
	return lock->locked.load(std::memory_order_relaxed) == self_token();
}

void lockdep_assert_failed(const char *lock)
{
	char what[128];

	std::snprintf(what, sizeof(what), "lockdep_assert_held(%s): not held", lock);
	kern::report_bug(what);
}

void lockdep_assert_not_held_failed(const char *lock)
{
	char what[128];

	std::snprintf(what, sizeof(what), "lockdep_assert_not_held(%s): held", lock);
	kern::report_bug(what);
}

void u64_stats_uninitialized(const struct u64_stats_sync *)
{
	kern::report_bug("INFO: trying to register non-static key (u64_stats_sync without u64_stats_init)");
}
