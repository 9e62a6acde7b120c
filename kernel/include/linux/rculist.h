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

// hlist: a node's next pointer as readers see it.
#define hlist_next_rcu(node) (*kern::rcu_marked(&(node)->next))
#define hlist_first_rcu(head) (*kern::rcu_marked(&(head)->first))

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	rcu_assign_pointer(hlist_first_rcu(h), n);
	if (first)
		first->pprev = &n->next;
}

// The node's next pointer stays valid for readers already on it.
static inline void hlist_del_rcu(struct hlist_node *n)
{
	struct hlist_node *next = n->next;

	// A release, as __list_del's.
	__atomic_store_n(n->pprev, next, __ATOMIC_RELEASE);
	if (next)
		next->pprev = n->pprev;
	n->pprev = reinterpret_cast<struct hlist_node **>(LIST_POISON2);
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (hlist_unhashed(n))
		return;
	hlist_del_rcu(n);
	n->pprev = nullptr;
}

static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;

	n->next = next;
	n->pprev = old->pprev;
	rcu_assign_pointer(*kern::rcu_marked(n->pprev), n);
	if (next)
		n->next->pprev = &n->next;
	old->pprev = reinterpret_cast<struct hlist_node **>(LIST_POISON2);
}

#define hlist_entry_rcu_safe(ptr, type, member)                                   \
	({                                                                        \
		struct hlist_node *____p = rcu_dereference_raw(*kern::rcu_marked(&(ptr))); \
		____p ? hlist_entry(____p, type, member) : nullptr;               \
	})

#define hlist_for_each_entry_rcu(pos, head, member, ...)                          \
	for (__list_check_rcu("hlist_for_each_entry_rcu(" #pos ", " #head          \
			      __VA_OPT__(", " #__VA_ARGS__) ")" __VA_OPT__(, ) __VA_ARGS__), \
	     pos = hlist_entry_rcu_safe((head)->first, __list_type(pos), member); pos; \
	     pos = hlist_entry_rcu_safe((pos)->member.next, __list_type(pos), member))
