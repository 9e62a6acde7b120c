// SPDX-License-Identifier: GPL-2.0-or-later
// Lock checks: whether the calling thread holds a lock, and assertions
// that fail as a kernel bug where a rule says the caller holds it.
#pragma once

struct spinlock_t;
struct mutex;

bool lockdep_is_held(const spinlock_t *lock);
bool lockdep_is_held(const struct mutex *lock);
void lockdep_assert_failed(const char *lock);
void lockdep_assert_not_held_failed(const char *lock);

#define lockdep_assert_held(l)                                                    \
	do {                                                                      \
		if (unlikely(!lockdep_is_held(l)))                                \
			lockdep_assert_failed(#l);                                \
	} while (0)
// Every failure is reported here, not only the first: a clean run has none.
#define lockdep_assert_held_once(l) lockdep_assert_held(l)

#define lockdep_assert_not_held(l)                                                \
	do {                                                                      \
		if (unlikely(lockdep_is_held(l)))                                 \
			lockdep_assert_not_held_failed(#l);                       \
	} while (0)
