// The only file that sees liburcu's RCU API; kernel names are mapped here.
#include <urcu/urcu-memb.h>

// liburcu maps the kernel's names onto its own; this file defines them.
#undef rcu_read_lock
#undef rcu_read_unlock
#undef synchronize_rcu
#undef call_rcu
#undef rcu_barrier
#undef rcu_dereference
#undef rcu_assign_pointer

#include <cstddef>
#include <cstdlib>

#include "kernel/accounting.h"
#include "kernel/platform.h"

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

struct RcuThread {
	bool registered = false;
	int depth = 0;
	~RcuThread()
	{
		if (registered)
			urcu_memb_unregister_thread();
	}
	void ensure()
	{
		if (!registered) {
			urcu_memb_register_thread();
			registered = true;
		}
	}
};

thread_local RcuThread rcu_thread;

void trampoline(struct ::rcu_head *h)
{
	auto *k = reinterpret_cast<kernel_rcu_head *>(h);
	k->func(h);
}

} // namespace

void kfree(const void *p);

// The symbols below carry the names the kernel headers declare; the head
// type is ours, laid out as kernel_rcu_head.
struct rcu_head;
typedef void (*rcu_callback_t)(struct rcu_head *head);

void rcu_read_lock(void)
{
	rcu_thread.ensure();
	urcu_memb_read_lock();
	if (rcu_thread.depth++ == 0)
		kern::atomic_enter();
}

void rcu_read_unlock(void)
{
	if (rcu_thread.depth <= 0) {
		kern::report_bug("rcu_read_unlock without rcu_read_lock");
		return;
	}
	if (--rcu_thread.depth == 0)
		kern::atomic_exit();
	urcu_memb_read_unlock();
}

bool rcu_read_lock_held(void)
{
	return rcu_thread.depth > 0;
}

void synchronize_rcu(void)
{
	if (rcu_thread.depth > 0) {
		kern::report_bug("synchronize_rcu inside an RCU read-side section");
		return;
	}
	rcu_thread.ensure();
	urcu_memb_synchronize_rcu();
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	rcu_thread.ensure();
	auto *k = reinterpret_cast<kernel_rcu_head *>(head);
	k->func = func;
	urcu_memb_call_rcu(&k->urcu, trampoline);
}

namespace {

void kfree_offset_cb(struct ::rcu_head *h)
{
	auto *k = reinterpret_cast<kernel_rcu_head *>(h);
	size_t offset = reinterpret_cast<size_t>(k->func);
	kfree(reinterpret_cast<char *>(k) - offset);
}

} // namespace

void kfree_rcu_offset(struct rcu_head *head, size_t offset)
{
	rcu_thread.ensure();
	auto *k = reinterpret_cast<kernel_rcu_head *>(head);
	k->func = reinterpret_cast<void (*)(struct ::rcu_head *)>(offset);
	urcu_memb_call_rcu(&k->urcu, kfree_offset_cb);
}

void rcu_barrier(void)
{
	if (rcu_thread.depth > 0) {
		kern::report_bug("rcu_barrier inside an RCU read-side section");
		return;
	}
	rcu_thread.ensure();
	urcu_memb_barrier();
}

namespace kern {
void rcu_register_this_thread()
{
	rcu_thread.ensure();
}
} // namespace kern
