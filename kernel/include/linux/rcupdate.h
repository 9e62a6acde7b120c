// RCU, backed by liburcu's memb flavour. Threads register themselves on
// their first read-side section.
#pragma once

#include <linux/compiler.h>

struct rcu_head;
typedef void (*rcu_callback_t)(struct rcu_head *head);

// Room for liburcu's own callback node, then the kernel-side callback.
struct rcu_head {
	void *urcu_next;
	void *urcu_func;
	rcu_callback_t func;
};

void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
void synchronize_rcu(void);
void call_rcu(struct rcu_head *head, rcu_callback_t func);
void rcu_barrier(void);

// kfree_rcu(ptr, field): kfree(ptr) after a grace period.
void kfree_rcu_offset(struct rcu_head *head, size_t offset);
#define kfree_rcu(ptr, field)                                                     \
	kfree_rcu_offset(&(ptr)->field,                                           \
			 offsetof(std::remove_reference_t<decltype(*(ptr))>, field))

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
// The condition says why no reader-side section is needed (a lock held,
// the last reference); false is a bug, as PROVE_RCU reports it.
void rcu_protection_failed(const char *cond);
#define rcu_dereference_protected(p, c)                                           \
	({                                                                        \
		if (unlikely(!(c)))                                               \
			rcu_protection_failed(#c);                                \
		__atomic_load_n(&(p), __ATOMIC_RELAXED);                          \
	})
#define rcu_dereference_raw(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_access_pointer(p) __atomic_load_n(&(p), __ATOMIC_RELAXED)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)
#define __rcu

namespace kern {
// Makes the calling thread known to RCU (done implicitly by the read lock).
void rcu_register_this_thread();
}
