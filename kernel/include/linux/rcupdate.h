// SPDX-License-Identifier: GPL-2.0-or-later
// RCU, backed by liburcu's memb flavour. Threads register themselves on
// their first read-side section.
#pragma once

#include <type_traits>

#include <linux/compiler.h>
#include <linux/preempt.h>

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

namespace kern {
// The calling thread's read-side nesting, kept by rcu_read_lock. Every
// rcu_dereference reads it, so it is a plain TLS load: the kernel layer is
// linked into the program, its thread storage static.
[[gnu::tls_model("initial-exec")]] extern thread_local constinit int rcu_read_depth;
} // namespace kern

// As PROVE_RCU's: only rcu_read_lock counts, not a lock or bottom halves.
static inline bool rcu_read_lock_held(void)
{
	return kern::rcu_read_depth > 0;
}

// Any reader the grace period waits for: a read-side section, or any
// context that cannot be preempted (a spinlock, a softirq).
static inline bool rcu_read_lock_any_held(void)
{
	return rcu_read_lock_held() || !preemptible();
}

void synchronize_rcu(void);
void call_rcu(struct rcu_head *head, rcu_callback_t func);
void rcu_barrier(void);

// kfree_rcu(ptr, field): kfree(ptr) after a grace period.
void kfree_rcu_offset(struct rcu_head *head, size_t offset);
#define kfree_rcu(ptr, field)                                                     \
	kfree_rcu_offset(&(ptr)->field,                                           \
			 offsetof(std::remove_reference_t<decltype(*(ptr))>, field))

// __rcu marks the pointed-to type, as sparse's address space does, so that
// an __rcu pointer converts to no plain one: the object is reached only
// through the accessors below, which refuse a pointer without the mark and
// take it off. Under clang the mark is an address space that no plain
// pointer converts to or from, with noderef: a plain read, write, call or
// dereference does not compile. gcc has no such qualifier in C++; volatile
// stands in, which catches all of these but a dereference and a plain
// store (clang's builds compile the same code). Only types change: the
// accessors' loads and stores are those of a plain pointer.
namespace kern {
template <class T>
struct rcu_unmark {
	static constexpr bool marked = false;
	using type = T;
};
} // namespace kern
#ifdef __clang__
#define __rcu __attribute__((address_space(1), noderef))
template <class T>
struct kern::rcu_unmark<__attribute__((address_space(1))) T> {
	static constexpr bool marked = true;
	using type = T;
};
#else
#define __rcu volatile
template <class T>
struct kern::rcu_unmark<volatile T> {
	static constexpr bool marked = true;
	using type = T;
};
#endif

namespace kern {
template <class P>
inline constexpr bool is_rcu_pointer = std::is_pointer_v<P> && rcu_unmark<std::remove_pointer_t<P>>::marked;
// The pointer the accessors hand out: the same, unmarked.
template <class P>
using rcu_unmarked_t = typename rcu_unmark<std::remove_pointer_t<P>>::type *;

template <int order, class P>
[[gnu::always_inline]] inline rcu_unmarked_t<P> rcu_load(P const *pp)
{
	static_assert(is_rcu_pointer<P>, "RCU accessor on a pointer not declared __rcu");
	return (rcu_unmarked_t<P>)__atomic_load_n(pp, order);
}

template <int order, class P>
[[gnu::always_inline]] inline void rcu_store(P *pp, rcu_unmarked_t<P> v)
{
	static_assert(is_rcu_pointer<P>, "RCU accessor on a pointer not declared __rcu");
	__atomic_store_n(pp, (P)v, order);
}

// sparse's (__force T __rcu **)&p: a plain pointer object seen as marked,
// for the lists whose links are plain pointers that readers follow.
template <class T>
[[gnu::always_inline]] inline T __rcu **rcu_marked(T **pp)
{
	return static_cast<T __rcu **>(static_cast<void *>(pp));
}
template <class T>
[[gnu::always_inline]] inline T __rcu *const *rcu_marked(T *const *pp)
{
	return static_cast<T __rcu *const *>(static_cast<const void *>(pp));
}
} // namespace kern

namespace kern {
// A lock check's condition is a truth value: the lock itself, whose address
// is never null, would make a check that cannot fail.
template <class T>
[[gnu::always_inline]] constexpr bool lock_cond(T cond)
{
	static_assert(!std::is_pointer_v<T>, "a lock condition is a truth value such as lockdep_is_held(&lock)");
	return cond;
}
} // namespace kern

// The condition says why no read-side section is needed (a lock held, the
// last reference); false is a bug, as PROVE_RCU reports it.
void rcu_protection_failed(const char *cond);
// A read outside any read-side section whose condition does not hold.
void rcu_check_failed(const char *what);

#define __rcu_dereference_check(p, c, what)                                       \
	({                                                                        \
		if (unlikely(!rcu_read_lock_held() && !kern::lock_cond(c)))       \
			rcu_check_failed(what);                                   \
		kern::rcu_load<__ATOMIC_CONSUME>(&(p));                           \
	})
// Inside a read-side section, or where c holds (an update-side lock).
#define rcu_dereference_check(p, c)                                               \
	__rcu_dereference_check(p, c, "rcu_dereference_check(" #p ", " #c ")")
#define rcu_dereference(p) __rcu_dereference_check(p, false, "rcu_dereference(" #p ")")
#define rcu_dereference_protected(p, c)                                           \
	({                                                                        \
		if (unlikely(!kern::lock_cond(c)))                                \
			rcu_protection_failed(#c);                                \
		kern::rcu_load<__ATOMIC_RELAXED>(&(p));                           \
	})
#define rcu_dereference_raw(p) kern::rcu_load<__ATOMIC_CONSUME>(&(p))
#define rcu_access_pointer(p) kern::rcu_load<__ATOMIC_RELAXED>(&(p))
#define rcu_assign_pointer(p, v) kern::rcu_store<__ATOMIC_RELEASE>(&(p), (v))
#define RCU_INIT_POINTER(p, v) kern::rcu_store<__ATOMIC_RELAXED>(&(p), (v))

namespace kern {
// Makes the calling thread known to RCU (done implicitly by the read lock).
void rcu_register_this_thread();
}
