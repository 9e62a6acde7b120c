// SPDX-License-Identifier: GPL-2.0-or-later
// Resizable RCU hash table with the kernel's interface: objects embed an
// rhash_head, readers go lock-free under rcu_read_lock, writers lock one
// bucket. Tables grow in the background above 3/4 load; with
// automatic_shrinking, a removal that leaves fewer objects than 3/10 of the
// buckets has them shrunk, to the power of two at or above 3/2 of the
// objects and not below min_size, as the kernel's do; and never below the
// 64 buckets every table starts with here.
#pragma once

#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/err.h>
#include <linux/list.h>
#include <linux/rcupdate.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct rhash_head {
	struct rhash_head __rcu *next;
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
// 0 when obj has the key in arg.
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table;

// Room for the first bucket array (64 buckets and their locks), so that a
// table allocates nothing until it grows.
#define RHT_FIRST_TABLE_BYTES 864

struct rhashtable {
	struct bucket_table __rcu *tbl;
	struct rhashtable_params p;
	u32 seed;
	atomic_t nelems;
	// Guards the bucket arrays' lists of stopped walkers.
	spinlock_t lock;
	// The deferred grower of this table.
	void *grower;
	alignas(8) unsigned char first_tbl[RHT_FIRST_TABLE_BYTES];
};

// A stopped walk stays on its bucket array's list, so that a growth that
// replaces the array can tell it to start over.
struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

// Where a walk is: a bucket, and the object it returned last there (p,
// the skip-th of its chain). A walk started again after a stop finds p
// again in its chain and goes on after it; when p was removed meanwhile it
// goes on at p's position, so that other removals and insertions in that
// chain may make it miss or repeat objects there.
struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
void rhashtable_destroy(struct rhashtable *ht);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg);

// The caller holds rcu_read_lock.
void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params params);
void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
			     const struct rhashtable_params params);
// NULL when inserted, the present object with the same key, or an error.
void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					const struct rhashtable_params params);
int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params);
// 0, or -ENOENT when the object is not (or no longer) in the table.
int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
			   const struct rhashtable_params params);

// A walk: enter, then start ... next ... stop as often as needed, then exit.
// The caller of enter and exit may not be in a softirq.
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
// Takes rcu_read_lock, whatever it returns. -EAGAIN when the table was
// replaced by a growth while the walk was stopped: the walk starts over
// from the first bucket of the new table.
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
static inline void rhashtable_walk_start(struct rhashtable_iter *iter)
{
	(void)rhashtable_walk_start_check(iter);
}
// The next object, or NULL at the end; ERR_PTR(-EAGAIN) when a growth
// moved the table on: the walk goes on from the first bucket of the new
// table, so objects already returned come again.
void *rhashtable_walk_next(struct rhashtable_iter *iter);
// The object next returned last (or, when it was removed, the one at its
// place), without moving on; else as next.
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
// Drops rcu_read_lock.
void rhashtable_walk_stop(struct rhashtable_iter *iter);

namespace kern {
// Until the table's background resizing has nothing asked for or running;
// for tests that count what a resize allocates.
void rhashtable_wait_growth(struct rhashtable *ht);
// The number of buckets of the current table, for tests; the caller is the
// only one that may resize it, or waited with rhashtable_wait_growth.
unsigned int rhashtable_buckets(struct rhashtable *ht);
} // namespace kern
