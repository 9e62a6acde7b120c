// rhashtable on liburcu's cds_lfht. Only this file sees liburcu's table.
#include <urcu/urcu-memb.h>
#include <urcu/rculfhash.h>

#undef rcu_read_lock
#undef rcu_read_unlock
#undef synchronize_rcu
#undef call_rcu
#undef rcu_barrier
#undef rcu_dereference
#undef rcu_assign_pointer

#include <cstring>
#include <vector>

#include "kernel/accounting.h"
#include "kernel/errno.h"
#include "kernel/fault.h"
#include "kernel/jhash.h"
#include "kernel/random.h"
#include "kernel/rhashtable.h"

void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
void synchronize_rcu(void);

static_assert(sizeof(rhash_head) == sizeof(cds_lfht_node));
static_assert(alignof(rhash_head) == alignof(cds_lfht_node));
static_assert(sizeof(rhashtable_iter::pos) == sizeof(cds_lfht_iter));

namespace {

constexpr unsigned long initial_buckets = 64;

struct match_key {
	const rhashtable *ht;
	const void *key;
};

char *obj_of(const rhashtable *ht, cds_lfht_node *node)
{
	return reinterpret_cast<char *>(node) - ht->p.head_offset;
}

cds_lfht_node *node_of(rhash_head *head)
{
	return reinterpret_cast<cds_lfht_node *>(head);
}

cds_lfht_iter *iter_of(rhashtable_iter *it)
{
	return reinterpret_cast<cds_lfht_iter *>(it->pos);
}

u32 hash_key(const rhashtable *ht, const void *key)
{
	u32 len = ht->p.key_len;
	if (ht->p.hashfn)
		return ht->p.hashfn(key, len, ht->seed);
	if (len & 3)
		return jhash(key, len, ht->seed);
	return jhash2(static_cast<const u32 *>(key), len / 4, ht->seed);
}

int match(cds_lfht_node *node, const void *arg)
{
	const auto *m = static_cast<const match_key *>(arg);
	const char *obj = obj_of(m->ht, node);
	return std::memcmp(obj + m->ht->p.key_offset, m->key, m->ht->p.key_len) == 0;
}

void check_reader(const char *what)
{
	if (!rcu_read_lock_held())
		kern::report_bug(what);
}

} // namespace

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	if (kern::should_fail_op("rhashtable_init"))
		return -ENOMEM;
	if (!params->key_len || (!params->hashfn && params->obj_hashfn))
		return -EINVAL;
	std::memset(static_cast<void *>(ht), 0, sizeof(*ht));
	ht->p = *params;
	ht->seed = get_random_u32();
	// Auto-resize without accounting only ever grows the table.
	ht->tbl = cds_lfht_new_flavor(initial_buckets, initial_buckets, 0, CDS_LFHT_AUTO_RESIZE,
				      &urcu_memb_flavor, nullptr);
	if (!ht->tbl)
		return -ENOMEM;
	atomic_set(&ht->nelems, 0);
	return 0;
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg)
{
	if (!ht->tbl)
		return;
	std::vector<char *> objs;
	cds_lfht_iter iter;
	rcu_read_lock();
	cds_lfht_first(ht->tbl, &iter);
	for (cds_lfht_node *node; (node = cds_lfht_iter_get_node(&iter)); cds_lfht_next(ht->tbl, &iter)) {
		if (cds_lfht_del(ht->tbl, node) == 0)
			objs.push_back(obj_of(ht, node));
	}
	rcu_read_unlock();
	// The table's own helpers may still look at unlinked nodes.
	synchronize_rcu();
	if (free_fn)
		for (char *obj : objs)
			free_fn(obj, arg);
	cds_lfht_destroy(ht->tbl, nullptr);
	ht->tbl = nullptr;
	atomic_set(&ht->nelems, 0);
}

void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params)
{
	check_reader("rhashtable_lookup outside an RCU read-side section");
	match_key m{ht, key};
	cds_lfht_iter iter;
	cds_lfht_lookup(ht->tbl, hash_key(ht, key), match, &m, &iter);
	cds_lfht_node *node = cds_lfht_iter_get_node(&iter);
	return node ? obj_of(ht, node) : nullptr;
}

void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
			     const struct rhashtable_params params)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					const struct rhashtable_params)
{
	if (kern::should_fail_op("rhashtable_insert"))
		return ERR_PTR(-ENOMEM);
	if (ht->p.max_size && static_cast<unsigned>(atomic_read(&ht->nelems)) >= ht->p.max_size)
		return ERR_PTR(-E2BIG);
	const char *key = reinterpret_cast<char *>(obj) - ht->p.head_offset + ht->p.key_offset;
	match_key m{ht, key};
	rcu_read_lock();
	cds_lfht_node *got = cds_lfht_add_unique(ht->tbl, hash_key(ht, key), match, &m, node_of(obj));
	void *ret = nullptr;
	if (got == node_of(obj))
		atomic_inc(&ht->nelems);
	else
		ret = obj_of(ht, got);
	rcu_read_unlock();
	return ret;
}

int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params)
{
	void *old = rhashtable_lookup_get_insert_fast(ht, obj, params);
	if (IS_ERR(old))
		return static_cast<int>(PTR_ERR(old));
	return old ? -EEXIST : 0;
}

int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
			   const struct rhashtable_params)
{
	rcu_read_lock();
	int err = cds_lfht_del(ht->tbl, node_of(obj));
	rcu_read_unlock();
	if (err)
		return -ENOENT;
	atomic_dec(&ht->nelems);
	return 0;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	std::memset(static_cast<void *>(iter), 0, sizeof(*iter));
	iter->ht = ht;
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	iter->ht = nullptr;
}

void rhashtable_walk_start(struct rhashtable_iter *iter)
{
	rcu_read_lock();
	iter->started = false;
}

// After a stop the position may be gone; the walk resumes by skipping what
// it returned before, so entries may be seen twice or missed meanwhile, as
// with a resize.
void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	check_reader("rhashtable_walk_next outside rhashtable_walk_start");
	if (iter->at_end)
		return nullptr;
	struct cds_lfht *tbl = iter->ht->tbl;
	cds_lfht_iter *it = iter_of(iter);
	if (!iter->started) {
		cds_lfht_first(tbl, it);
		for (unsigned i = 0; i < iter->skip && cds_lfht_iter_get_node(it); i++)
			cds_lfht_next(tbl, it);
		iter->started = true;
	} else {
		cds_lfht_next(tbl, it);
	}
	cds_lfht_node *node = cds_lfht_iter_get_node(it);
	if (!node) {
		iter->at_end = true;
		return nullptr;
	}
	iter->skip++;
	return obj_of(iter->ht, node);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	iter->started = false;
	rcu_read_unlock();
}
