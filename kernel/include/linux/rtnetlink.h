// SPDX-License-Identifier: GPL-2.0-or-later
// RTNL: one mutex around device list changes and device events, and the
// accessors for what it protects.
#pragma once

#include <linux/compiler.h>
#include <linux/rcupdate.h>

void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
// Held by anyone.
int rtnl_is_locked(void);
// Held by the calling thread.
bool lockdep_rtnl_is_held(void);
void rtnl_assert_failed(const char *file, int line);
#define ASSERT_RTNL()                                                              \
	do {                                                                       \
		if (unlikely(!lockdep_rtnl_is_held()))                             \
			rtnl_assert_failed(__FILE__, __LINE__);                    \
	} while (0)

// A pointer that RTNL keeps from changing, read by its holder.
#define rtnl_dereference(p) rcu_dereference_protected(p, lockdep_rtnl_is_held())
// Under RTNL or inside a read-side section.
#define rcu_dereference_rtnl(p) rcu_dereference_check(p, lockdep_rtnl_is_held())
