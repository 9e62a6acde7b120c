#include <pthread.h>

#include <cstdio>

#include "kernel/accounting.h"
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include "kernel/platform.h"
#include "kernel/spin_wait.h"
#include <linux/spinlock.h>
#include <linux/u64_stats_sync.h>

namespace {

unsigned long self_id()
{
	return static_cast<unsigned long>(pthread_self());
}

// A spinlock holds its holder's token, so that lock checks can ask who
// holds it; never 0, which means unlocked.
std::atomic<unsigned> next_token{1};
thread_local unsigned my_token;

unsigned self_token()
{
	if (!my_token) {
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

	kern::atomic_enter();
	kern::SpinWait wait;
	for (;;) {
		unsigned expected = 0;
		if (lock->locked.compare_exchange_weak(expected, me, std::memory_order_acquire,
							 std::memory_order_relaxed))
			return;
		while (lock->locked.load(std::memory_order_relaxed))
			wait.once();
	}
}

void spin_unlock(spinlock_t *lock)
{
	lock->locked.store(0, std::memory_order_release);
	kern::atomic_exit();
}

bool spin_trylock(spinlock_t *lock)
{
	unsigned expected = 0;
	if (!lock->locked.compare_exchange_strong(expected, self_token(), std::memory_order_acquire))
		return false;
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

bool lockdep_is_held(const struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_id();
}

void lockdep_assert_failed(const char *lock)
{
	char what[128];

	std::snprintf(what, sizeof(what), "lockdep_assert_held(%s): not held", lock);
	kern::report_bug(what);
}

void u64_stats_uninitialized(const struct u64_stats_sync *)
{
	kern::report_bug("INFO: trying to register non-static key (u64_stats_sync without u64_stats_init)");
}

void might_sleep(void)
{
	if (kern::in_atomic_context())
		kern::report_bug("sleeping function called from invalid context");
}

void mutex_init(struct mutex *lock)
{
	pthread_mutex_init(&lock->m, nullptr);
	__atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
}

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	if (mutex_held_by_me(lock)) {
		kern::report_bug("mutex_lock: recursive locking");
		return;
	}
	pthread_mutex_lock(&lock->m);
	__atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
}

bool mutex_trylock(struct mutex *lock)
{
	if (pthread_mutex_trylock(&lock->m) != 0)
		return false;
	__atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
	return true;
}

void mutex_unlock(struct mutex *lock)
{
	if (!mutex_held_by_me(lock)) {
		kern::report_bug("mutex_unlock: not the owner");
		return;
	}
	__atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
	pthread_mutex_unlock(&lock->m);
}

bool mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0;
}

bool mutex_held_by_me(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_id();
}

void mutex_destroy(struct mutex *lock)
{
	pthread_mutex_destroy(&lock->m);
}
