// SPDX-License-Identifier: GPL-2.0-or-later
// RTNL: the one mutex around device changes and device events.
#include <cstdio>

#include "kernel/accounting.h"
#include <linux/mutex.h>
#include <linux/netdevice.h>

namespace {

// Wraps one file-local mutex, so that other code can lock, try and test it only through these
// functions.
DEFINE_MUTEX(rtnl_mutex);

} // namespace

void rtnl_lock(void)
{
	mutex_lock(&rtnl_mutex);
}

void rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
}

int rtnl_trylock(void)
{
	return mutex_trylock(&rtnl_mutex);
}

int rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}

// Stricter than rtnl_is_locked: true only if the caller holds the mutex, not when some other
// thread does.
bool lockdep_rtnl_is_held(void)
{
	return mutex_held_by_me(&rtnl_mutex);
}

void rtnl_assert_failed(const char *file, int line)
{
	char what[160];
	std::snprintf(what, sizeof(what), "RTNL: assertion failed at %s (%d)", file, line);
	kern::report_bug(what);
}
