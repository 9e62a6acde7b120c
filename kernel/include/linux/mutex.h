// SPDX-License-Identifier: GPL-2.0-or-later
// Sleeping mutexes.
#pragma once

#include <linux/lockdep.h>

#include <pthread.h>

struct mutex {
	pthread_mutex_t m;
	// Owning thread while held, for mutex_is_locked and lock checks.
	unsigned long owner;
};

#define DEFINE_MUTEX(name) struct mutex name = { PTHREAD_MUTEX_INITIALIZER, 0 }

void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
bool mutex_trylock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
// True while the calling thread holds the lock.
bool mutex_held_by_me(struct mutex *lock);
void mutex_destroy(struct mutex *lock);

// Checks that the caller may sleep here; reports a bug if not.
void might_sleep(void);
