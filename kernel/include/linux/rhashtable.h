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
#include <linux/rcupdate.h>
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
#define RHT_FIRST_TABLE_BYTES 832

struct rhashtable {
	struct bucket_table __rcu *tbl;
	struct rhashtable_params p;
	u32 seed;
	atomic_t nelems;
	// The deferred grower of this table.
	void *grower;
	alignas(8) unsigned char first_tbl[RHT_FIRST_TABLE_BYTES];
};

// A walk visits objects in the order of their hash, then their key, which
// no resize changes: a walk resumed after a stop continues after the last
// object it returned, whatever was resized or removed meanwhile.
struct rhashtable_iter {
	struct rhashtable *ht;
	u32 last_hash;
	u8 last_key[32];
	const void *last_obj;
	bool have_last;
	bool at_end;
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

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
void rhashtable_walk_start(struct rhashtable_iter *iter);
// The next object, or NULL at the end. Never an error: the walk order
// survives resizes.
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

namespace kern {
// Until the table's background resizing has nothing asked for or running;
// for tests that count what a resize allocates.
void rhashtable_wait_growth(struct rhashtable *ht);
// The number of buckets of the current table, for tests; the caller is the
// only one that may resize it, or waited with rhashtable_wait_growth.
unsigned int rhashtable_buckets(struct rhashtable *ht);
} // namespace kern
