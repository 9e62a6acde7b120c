// SPDX-License-Identifier: GPL-2.0-or-later
// The only file that sees liburcu's RCU API; kernel names are mapped here.
// The read side is liburcu's inline one: a frame's read-side section costs
// no call into the library and no lookup of its thread-local state. Under
// ThreadSanitizer it stays in the (uninstrumented) library, whose plain
// shared accesses the sanitizer would otherwise report.
#include <linux/kcsan.h>
#ifndef ZQV_KCSAN
#define _LGPL_SOURCE
#endif
#include <urcu/urcu-memb.h>

// liburcu maps the kernel's names onto its own; this file defines them.
#undef rcu_read_lock
#undef rcu_read_unlock
#undef synchronize_rcu
#undef call_rcu
#undef rcu_barrier
#undef rcu_dereference
#undef rcu_assign_pointer

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "kernel/accounting.h"
#include "kernel/platform.h"

void kfree(const void *p);

// Our rcu_head, seen from this file: liburcu's head first, then the
// kernel-side callback.
namespace {

// The callback keeps the type it was declared with: the head named
// rcu_head, whichever definition a file sees. Calling it through another
// function type is undefined.
struct kernel_rcu_head {
	struct ::rcu_head urcu;
	void (*func)(struct ::rcu_head *);
};

// Plain data, so that the read side reaches it without a thread_local
// initialisation check; unregistering is left to a separate guard.
struct RcuThread {
	bool registered;
	void ensure()
	{
		if (!registered) {
			// Registered by us, not by liburcu (its callback threads
			// register themselves): undone when the thread ends.
			struct Owner {
				~Owner() { urcu_memb_unregister_thread(); }
			};
			urcu_memb_register_thread();
			registered = true;
			thread_local Owner owner;
		}
	}
	// Callbacks run on liburcu's own registered thread; they may queue more.
	void callback_thread()
	{
		registered = true;
	}
};

thread_local RcuThread rcu_thread;

// Every read-side section ends with a release here and every grace period
// with an acquire, so the race checker sees readers finish before a free.
char grace_period;

// Callbacks queued and not yet run, so that a barrier also waits for those
// that callbacks queue themselves (a route released by a released tunnel).
std::atomic<long> pending_callbacks{0};

// Both kinds of callback go through liburcu's queue the same way.
void queue(kernel_rcu_head *k, void (*cb)(struct ::rcu_head *))
{
	rcu_thread.ensure();
	pending_callbacks.fetch_add(1, std::memory_order_relaxed);
	kern::kcsan_release(k);
	urcu_memb_call_rcu(&k->urcu, cb);
}

// On liburcu's callback thread, once the grace period is over.
kernel_rcu_head *callback_enter(struct ::rcu_head *h)
{
	auto *k = reinterpret_cast<kernel_rcu_head *>(h);
	rcu_thread.callback_thread();
	kern::kcsan_acquire(&grace_period);
	kern::kcsan_acquire(k);
	return k;
}

void callback_done()
{
	pending_callbacks.fetch_sub(1, std::memory_order_release);
}

void trampoline(struct ::rcu_head *h)
{
	callback_enter(h)->func(h);
	callback_done();
}

void kfree_offset_cb(struct ::rcu_head *h)
{
	kernel_rcu_head *k = callback_enter(h);
	size_t offset = reinterpret_cast<size_t>(k->func);
	kfree(reinterpret_cast<char *>(k) - offset);
	callback_done();
}

} // namespace


// The symbols below carry the names the kernel headers declare; the head
// type is ours, laid out as kernel_rcu_head.
struct rcu_head;
typedef void (*rcu_callback_t)(struct rcu_head *head);

namespace {

// The outermost section enters liburcu; nested ones only count depth, out
// of line from these so that they stay a few instructions.
__attribute__((noinline)) void read_lock_outermost()
{
	rcu_thread.ensure();
	urcu_memb_read_lock();
	kern::atomic_enter();
}

__attribute__((noinline)) void read_unlock_outermost()
{
	kern::atomic_exit();
	urcu_memb_read_unlock();
}

} // namespace

// Declared in linux/rcupdate.h, which this file cannot include beside
// liburcu's own names.
namespace kern {
[[gnu::tls_model("initial-exec")]] extern thread_local constinit int rcu_read_depth;
thread_local constinit int rcu_read_depth = 0;
} // namespace kern

namespace {
bool rcu_read_lock_held()
{
	return kern::rcu_read_depth > 0;
}
} // namespace

void rcu_read_lock(void)
{
	if (kern::rcu_read_depth++ == 0)
		read_lock_outermost();
}

void rcu_read_unlock(void)
{
	if (kern::rcu_read_depth <= 0) {
		kern::report_bug("rcu_read_unlock without rcu_read_lock");
		return;
	}
	if (--kern::rcu_read_depth == 0) {
		kern::kcsan_release(&grace_period);
		read_unlock_outermost();
	}
}

void rcu_protection_failed(const char *cond)
{
	std::string what = "suspicious rcu_dereference_protected() usage: ";
	kern::report_bug((what + cond).c_str());
}

void rcu_check_failed(const char *what)
{
	std::string line = "suspicious RCU usage: ";
	kern::report_bug((line + what + " outside an RCU read-side section").c_str());
}

void rcu_list_check_failed(const char *what)
{
	std::string line = "suspicious RCU usage: RCU-list traversed in non-reader section: ";
	kern::report_bug((line + what).c_str());
}

void synchronize_rcu(void)
{
	if (rcu_read_lock_held()) {
		kern::report_bug("synchronize_rcu inside an RCU read-side section");
		return;
	}
	rcu_thread.ensure();
	urcu_memb_synchronize_rcu();
	kern::kcsan_acquire(&grace_period);
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	auto *k = reinterpret_cast<kernel_rcu_head *>(head);
	k->func = func;
	queue(k, trampoline);
}

void kfree_rcu_offset(struct rcu_head *head, size_t offset)
{
	auto *k = reinterpret_cast<kernel_rcu_head *>(head);
	k->func = reinterpret_cast<void (*)(struct ::rcu_head *)>(offset);
	queue(k, kfree_offset_cb);
}

void rcu_barrier(void)
{
	if (rcu_read_lock_held()) {
		kern::report_bug("rcu_barrier inside an RCU read-side section");
		return;
	}
	rcu_thread.ensure();
	// Bounded, in case other threads keep queueing.
	for (int round = 0; round < 16; round++) {
		urcu_memb_barrier();
		if (pending_callbacks.load(std::memory_order_acquire) <= 0)
			break;
	}
}

namespace kern {
void rcu_register_this_thread()
{
	rcu_thread.ensure();
}
} // namespace kern
