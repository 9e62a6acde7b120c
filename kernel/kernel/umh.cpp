// SPDX-License-Identifier: GPL-2.0-or-later
// The machine runs helpers to completion before the call returns, whatever
// the wait mode: the mode only chooses which part of the outcome is
// reported.
#include <linux/umh.h>

#include <string>
#include <vector>

#include "kernel/accounting.h"
#include <linux/errno.h>
#include "kernel/fault.h"
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include "kernel/platform.h"

namespace {

std::vector<std::string> strings(char **v)
{
	std::vector<std::string> out;
	for (; v && *v; v++)
		out.emplace_back(*v);
	return out;
}

} // namespace

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	might_sleep();
	if (!path || !*path)
		return -EINVAL;
	// The helper's setup is a GFP_KERNEL allocation that can fail.
	if (kern::should_fail_op("call_usermodehelper"))
		return -ENOMEM;
	// A helper that changes devices (ip link ...) takes RTNL: a caller that
	// holds it and waits would never see the helper finish. Since helpers
	// run synchronously here, even UMH_NO_WAIT would deadlock.
	if (lockdep_rtnl_is_held()) {
		kern::report_bug("call_usermodehelper called with RTNL held");
		return -EDEADLK;
	}
	host::Host *h = kern::current_host();
	int ret = h ? h->run_program(path, strings(argv), strings(envp)) : -ENOENT;
	switch (wait & ~(UMH_KILLABLE | UMH_FREEZABLE)) {
	case UMH_NO_WAIT:
		return 0;
	case UMH_WAIT_EXEC:
		return ret < 0 ? ret : 0;
	default:
		return ret;
	}
}
