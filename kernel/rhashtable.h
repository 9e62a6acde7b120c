// Resizable RCU hash table with the kernel's interface, on liburcu's
// lock-free resizable hash table. Tables grow and never shrink.
#pragma once

#include "kernel/atomic.h"
#include "kernel/compiler.h"
#include "kernel/err.h"
#include "kernel/types.h"

// Storage of liburcu's node.
struct rhash_head {
	void *next;
	unsigned long reverse_hash;
} __attribute__((aligned(8)));

struct rhashtable_compare_arg;
typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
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

struct cds_lfht;

struct rhashtable {
	struct cds_lfht *tbl;
	struct rhashtable_params p;
	u32 seed;
	atomic_t nelems;
	// The deferred grower of this table.
	void *resizer;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	void *pos[2]; // liburcu's iterator
	// Where to resume after a stop: the last object's place and key.
	unsigned long last_rhash;
	u8 last_key[32];
	bool have_last;
	bool started;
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
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
