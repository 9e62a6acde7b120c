// SPDX-License-Identifier: GPL-2.0-or-later
// Spinlocks. Bottom halves do not exist apart from threads here, so the
// _bh forms take the same lock; callers keep the kernel's discipline anyway.
#pragma once

#include <linux/lockdep.h>

#include <atomic>

#include <linux/compiler.h>

struct spinlock_t {
	std::atomic<unsigned> locked;
};

#define DEFINE_SPINLOCK(x) spinlock_t x = { { 0 } }

void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
bool spin_trylock(spinlock_t *lock);
bool spin_is_locked(spinlock_t *lock);

static inline void spin_lock_bh(spinlock_t *lock)
{
	spin_lock(lock);
}

static inline void spin_unlock_bh(spinlock_t *lock)
{
	spin_unlock(lock);
}

#define spin_lock_irqsave(lock, flags) do { (flags) = 0; spin_lock(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) do { (void)(flags); spin_unlock(lock); } while (0)

static inline void local_bh_disable(void) {}
static inline void local_bh_enable(void) {}
