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

#define list_entry_rcu(ptr, type, member)                                         \
	container_of(rcu_dereference(*kern::rcu_marked(&(ptr))), type, member)

#define list_for_each_entry_rcu(pos, head, member, ...)                           \
	for (pos = list_entry_rcu((head)->next, __list_type(pos), member);       \
	     &pos->member != (head);                                               \
	     pos = list_entry_rcu(pos->member.next, __list_type(pos), member))
