// SPDX-License-Identifier: GPL-2.0-or-later
// Sleeping mutexes, and the check that the caller may sleep.
#include <pthread.h>

#include "kernel/accounting.h"
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include "kernel/platform.h"

namespace {

// Wraps a pthread mutex and keeps the holder's thread id beside it, 0 while nobody holds it. Lock
// and trylock store the id once the pthread lock is theirs, and the ownership checks compare it
// with the caller's own. That comparison lets recursive locking and an unlock by a non-owner be
// reported and refused before they reach pthread.
unsigned long self_id()
{
	return static_cast<unsigned long>(pthread_self());
}

} // namespace

bool lockdep_is_held(const struct mutex *lock)
{
	// Relaxed is enough: a thread sees its own last store, and another thread's id or 0 compares
	// unequal either way.
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_id();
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
	// Cleared while the lock is still held; after the pthread unlock this store could wipe out the
	// id of the next owner.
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
