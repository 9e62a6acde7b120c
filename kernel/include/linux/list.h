// SPDX-License-Identifier: GPL-2.0-or-later
// Doubly linked lists, as the kernel's list_head.
#pragma once

#include <type_traits>

#include <linux/compiler.h>

// Circular doubly linked lists whose links are embedded in the objects they chain, plus a
// null-terminated variant with a one-pointer head. An empty circular list is a head that points at
// itself, so insertion and removal need no null checks, and the entry macros step from a link back
// to its containing object. Nothing here locks or allocates: callers serialise writers and own the
// objects.
struct list_head {
	struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	WRITE_ONCE(list->prev, list);
}

static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	// Stored last, once n's own links are filled in. On an empty list prev and next are both the
	// head, which ends up pointing at n both ways.
	WRITE_ONCE(prev->next, n);
}

static inline void list_add(struct list_head *n, struct list_head *head)
{
	__list_add(n, head, head->next);
}

static inline void list_add_tail(struct list_head *n, struct list_head *head)
{
	__list_add(n, head->prev, head);
}

// The store is a release here, where the kernel's is WRITE_ONCE: an RCU
// reader that reaches next through it finds next's contents as they were
// published, which the kernel's memory model gives by the dependency and
// the C++ model only by synchronisation.
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	__atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
}

// Left in an entry by list_del: neither null nor a real link, so following one normally faults.
#define LIST_POISON1 (reinterpret_cast<struct list_head *>(0x100))
#define LIST_POISON2 (reinterpret_cast<struct list_head *>(0x122))

static inline void list_del(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

// Leaves entry linked to itself, so list_empty(entry) is then true and a second call only rewrites
// its own links. After plain list_del neither holds.
static inline void list_del_init(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

static inline void list_replace(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	// If old is an empty head, the line above has just set old->prev to n, so n ends up linked to
	// itself, empty too. Reading old->prev any earlier would leave n pointing at old.
	n->prev = old->prev;
	n->prev->next = n;
}

static inline bool list_empty(const struct list_head *head)
{
	return READ_ONCE(head->next) == head;
}

// Needs a non-empty list, or the list head itself would be spliced in. Its own pointers stay
// stale, hence the reinitialisation in the callers.
static inline void __list_splice(const struct list_head *list, struct list_head *prev,
				 struct list_head *next)
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

// Moving C, D onto A, B gives A, B, C, D; list_splice_init gives C, D, A, B.
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member)                              \
	(!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)

#define __list_type(pos) std::remove_reference_t<decltype(*(pos))>
#define list_next_entry(pos, member) list_entry((pos)->member.next, __list_type(pos), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

// After a full walk pos is computed from the head and is no real entry. The body must not unlink
// pos.
#define list_for_each_entry(pos, head, member)                                    \
	for (pos = list_first_entry(head, __list_type(pos), member);             \
	     &pos->member != (head); pos = list_next_entry(pos, member))

// n is fetched before the body runs, so the body may unlink or free pos, but not n.
#define list_for_each_entry_safe(pos, n, head, member)                            \
	for (pos = list_first_entry(head, __list_type(pos), member),             \
	    n = list_next_entry(pos, member);                                      \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

// Lists with a one-pointer head, for hash buckets, as the kernel's hlist.
struct hlist_node {
	// pprev is the address of whichever pointer leads here, the head's first or the previous
	// node's next; null means unhashed.
	struct hlist_node *next, **pprev;
};

struct hlist_head {
	struct hlist_node *first;
};

#define HLIST_HEAD_INIT { .first = nullptr }

static inline void INIT_HLIST_HEAD(struct hlist_head *h)
{
	h->first = nullptr;
}

static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

static inline bool hlist_unhashed(const struct hlist_node *h)
{
	return !h->pprev;
}

static inline bool hlist_empty(const struct hlist_head *h)
{
	return !READ_ONCE(h->first);
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)

// Evaluates ptr once and keeps null as null, which is what ends the walk below.
#define hlist_entry_safe(ptr, type, member)                                       \
	({                                                                        \
		auto ____ptr = (ptr);                                             \
		____ptr ? hlist_entry(____ptr, type, member) : nullptr;           \
	})

#define hlist_for_each_entry(pos, head, member)                                   \
	for (pos = hlist_entry_safe((head)->first, __list_type(pos), member); pos;  \
	     pos = hlist_entry_safe((pos)->member.next, __list_type(pos), member))
