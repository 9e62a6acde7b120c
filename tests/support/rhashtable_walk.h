// SPDX-License-Identifier: GPL-2.0-or-later
// One walk of an RCU hash table by a walker that may stop and start again
// on its way, as the kernel's walkers do, for tests that walk while writers
// change the table.
#pragma once

#include <map>

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/rhashtable.h>
#include <linux/types.h>

namespace zqvtest {

struct TableWalk {
	// Times each key came.
	std::map<u32, int> seen;
	// Told that the table changed under the walk (-EAGAIN), or the object it
	// stopped at left it meanwhile: repeats and misses are allowed then.
	bool told = false;
	// A key came again before the walk had been told anything.
	bool repeat_untold = false;
	// Anything but -EAGAIN from the walk.
	bool error = false;
};

// Walks ht to its end; after every stop_every-th object for which may_stop
// says so (never when stop_every is 0), stops and starts again.
template <class O, class MayStop>
TableWalk walk_table(struct rhashtable *ht, unsigned stop_every, MayStop may_stop)
{
	TableWalk w;
	struct rhashtable_iter it;
	rhashtable_walk_enter(ht, &it);
	rhashtable_walk_start(&it);
	for (unsigned i = 1;; i++) {
		void *p = rhashtable_walk_next(&it);
		if (!p)
			break;
		if (IS_ERR(p)) {
			if (PTR_ERR(p) != -EAGAIN) {
				w.error = true;
				break;
			}
			w.told = true;
			continue;
		}
		const O *o = static_cast<const O *>(p);
		if (++w.seen[o->key] > 1 && !w.told)
			w.repeat_untold = true;
		if (stop_every && i % stop_every == 0 && may_stop(*o)) {
			rhashtable_walk_stop(&it);
			if (rhashtable_walk_start_check(&it) == -EAGAIN || !it.p)
				w.told = true;
		}
	}
	rhashtable_walk_stop(&it);
	rhashtable_walk_exit(&it);
	return w;
}

} // namespace zqvtest
