// SPDX-License-Identifier: GPL-2.0-or-later
// RCU-safe list operations: writers serialise among themselves, readers
// walk inside rcu_read_lock.
#pragma once

#include <linux/list.h>
#include <linux/rcupdate.h>

// A list's next pointer as readers see it: published with the RCU accessors.
#define list_next_rcu(list) (*kern::rcu_marked(&(list)->next))

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev,
				  struct list_head *next)
{
	n->next = next;
	n->prev = prev;
	rcu_assign_pointer(list_next_rcu(prev), n);
	next->prev = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}

// The entry's next pointer stays valid for readers already on it.
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = LIST_POISON2;
}

static inline void list_replace_rcu(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->prev = old->prev;
	rcu_assign_pointer(list_next_rcu(n->prev), n);
	n->next->prev = n;
	old->prev = LIST_POISON2;
}

// Loaded once, with no check: the walk below checked its protection.
#define list_entry_rcu(ptr, type, member)                                         \
	container_of(rcu_dereference_raw(*kern::rcu_marked(&(ptr))), type, member)

void rcu_list_check_failed(const char *what);

namespace kern {
// The walk's optional condition: at most one, none meaning false.
[[gnu::always_inline]] constexpr bool list_check_cond()
{
	return false;
}
template <class T>
[[gnu::always_inline]] constexpr bool list_check_cond(T cond)
{
	return lock_cond(cond);
}
} // namespace kern

// As PROVE_RCU_LIST: a walk needs a reader's protection or its condition
// (the update-side lock its caller holds).
#define __list_check_rcu(what, ...)                                               \
	({                                                                        \
		if (unlikely(!rcu_read_lock_any_held() &&                          \
			     !kern::list_check_cond(__VA_ARGS__)))                \
			rcu_list_check_failed(what);                              \
	})

#define list_for_each_entry_rcu(pos, head, member, ...)                           \
	for (__list_check_rcu("list_for_each_entry_rcu(" #pos ", " #head           \
			      __VA_OPT__(", " #__VA_ARGS__) ")" __VA_OPT__(, ) __VA_ARGS__), \
	     pos = list_entry_rcu((head)->next, __list_type(pos), member);       \
	     &pos->member != (head);                                               \
	     pos = list_entry_rcu(pos->member.next, __list_type(pos), member))
