// SPDX-License-Identifier: GPL-2.0-or-later
// Buckets are singly linked chains of rhash_head ending in a marker that
// names the bucket (its slot's address, tagged), so a reader that was
// carried into another chain by a concurrent move notices and rescans.
//
// A bucket is chosen by the top bits of the hash: doubling splits bucket b
// into 2b and 2b+1, so bucket order is hash order at every size. Growth
// links a future table from the current one and moves the chains over
// bucket by bucket; meanwhile readers and writers consult both, inserts go
// to the future table, and the old array is freed after a grace period.
//
// Shrinking is the same move into a smaller table: halving merges buckets
// 2b and 2b+1 into b.
//
// Walks are the kernel's: a position in a chain of one array, kept across
// stops by the object last returned; a growth makes a walk start over in
// the new array and say so with -EAGAIN.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/errno.h>
#include "kernel/fault.h"
#include <linux/jhash.h>
#include <linux/random.h>
#include <linux/rcupdate.h>
#include <linux/rhashtable.h>
#include <linux/slab.h>
#include "kernel/spin_wait.h"

struct bucket_table {
	// Frees a replaced array, so that the grower never waits on readers.
	struct rcu_head rcu;
	unsigned int size;
	unsigned int shift;
	unsigned int lock_mask;
	struct bucket_table __rcu *future_tbl;
	// Stopped walks on this array, and whether a growth replaced it;
	// both under the table's lock.
	struct list_head walkers;
	bool retired;
	u32 *locks;
	struct rhash_head __rcu *buckets[];
};

namespace {

constexpr unsigned int min_buckets = 64;
constexpr unsigned int max_locks = 1024;

// ---- tables

rhash_head *marker_of(bucket_table *tbl, unsigned int b)
{
	return reinterpret_cast<rhash_head *>(reinterpret_cast<uintptr_t>(&tbl->buckets[b]) | 1);
}

bool is_marker(const rhash_head *he)
{
	return reinterpret_cast<uintptr_t>(he) & 1;
}

unsigned int bucket_of(const bucket_table *tbl, u32 hash)
{
	return static_cast<unsigned int>(static_cast<u64>(hash) >> (32 - tbl->shift));
}

constexpr size_t table_bytes(unsigned int shift)
{
	size_t size = size_t{1} << shift;
	size_t nlocks = size < max_locks ? size : max_locks;
	return sizeof(bucket_table) + size * sizeof(rhash_head *) + nlocks * sizeof(u32);
}

static_assert(table_bytes(6) <= RHT_FIRST_TABLE_BYTES);

// Into ht's own room when the table is that small, else a new array.
bucket_table *table_alloc(rhashtable *ht, unsigned int shift)
{
	unsigned int size = 1u << shift;
	unsigned int nlocks = size < max_locks ? size : max_locks;
	bucket_table *tbl;
	if (table_bytes(shift) <= sizeof(ht->first_tbl) && !rcu_access_pointer(ht->tbl)) {
		std::memset(ht->first_tbl, 0, sizeof(ht->first_tbl));
		tbl = reinterpret_cast<bucket_table *>(ht->first_tbl);
	} else {
		tbl = static_cast<bucket_table *>(kvzalloc(table_bytes(shift), GFP_KERNEL));
		if (!tbl)
			return nullptr;
	}
	tbl->size = size;
	tbl->shift = shift;
	tbl->lock_mask = nlocks - 1;
	tbl->locks = reinterpret_cast<u32 *>(&tbl->buckets[size]);
	for (unsigned int b = 0; b < size; b++)
		RCU_INIT_POINTER(tbl->buckets[b], marker_of(tbl, b));
	INIT_LIST_HEAD(&tbl->walkers);
	return tbl;
}

void table_free(rhashtable *ht, bucket_table *tbl)
{
	if (reinterpret_cast<unsigned char *>(tbl) != ht->first_tbl)
		kvfree(tbl);
}

void table_free_rcu(struct rcu_head *head)
{
	kvfree(container_of(head, bucket_table, rcu));
}

void bucket_lock(bucket_table *tbl, unsigned int b)
{
	std::atomic_ref<u32> l(tbl->locks[b & tbl->lock_mask]);
	kern::SpinWait wait;
	while (l.exchange(1, std::memory_order_acquire))
		while (l.load(std::memory_order_relaxed))
			wait.once();
}

void bucket_unlock(bucket_table *tbl, unsigned int b)
{
	std::atomic_ref<u32>(tbl->locks[b & tbl->lock_mask]).store(0, std::memory_order_release);
}

// ---- keys

char *obj_of(const rhashtable *ht, const rhash_head *he)
{
	return const_cast<char *>(reinterpret_cast<const char *>(he)) - ht->p.head_offset;
}

const void *key_of(const rhashtable *ht, const void *obj)
{
	return static_cast<const char *>(obj) + ht->p.key_offset;
}

[[gnu::always_inline]] inline u32 hash_key(const rhashtable *ht, const void *key)
{
	u32 len = ht->p.key_len;
	if (ht->p.hashfn)
		return ht->p.hashfn(key, len, ht->seed);
	// A MAC address, the common key, with its length known here.
	if (len == 6)
		return jhash(key, 6, ht->seed);
	if (len & 3)
		return jhash(key, len, ht->seed);
	return jhash2(static_cast<const u32 *>(key), len / 4, ht->seed);
}

u32 hash_obj(const rhashtable *ht, const void *obj)
{
	if (ht->p.obj_hashfn)
		return ht->p.obj_hashfn(obj, ht->p.key_len, ht->seed);
	return hash_key(ht, key_of(ht, obj));
}

[[gnu::always_inline]] inline bool has_key(rhashtable *ht, const void *obj, const void *key)
{
	if (ht->p.obj_cmpfn) {
		rhashtable_compare_arg arg{ht, key};
		return ht->p.obj_cmpfn(&arg, obj) == 0;
	}
	// The common lengths with a constant size, so the compare is inlined.
	switch (ht->p.key_len) {
	case 4:
		return std::memcmp(key_of(ht, obj), key, 4) == 0;
	case 6:
		return std::memcmp(key_of(ht, obj), key, 6) == 0;
	case 8:
		return std::memcmp(key_of(ht, obj), key, 8) == 0;
	default:
		return std::memcmp(key_of(ht, obj), key, ht->p.key_len) == 0;
	}
}

// The table's resizer (its grower, or its destroyer) stands where the
// kernel's holder of ht->mutex does: the one that replaces ht->tbl and moves
// chains between arrays, with no read-side section of its own.
thread_local const rhashtable *resizing;

bool lockdep_rht_mutex_is_held(const rhashtable *ht)
{
	return resizing == ht;
}

#define rht_dereference(p, ht) rcu_dereference_protected(p, lockdep_rht_mutex_is_held(ht))
#define rht_dereference_rcu(p, ht) rcu_dereference_check(p, lockdep_rht_mutex_is_held(ht))

// An object with the key in bucket b of tbl; the caller holds the bucket.
rhash_head *chain_find_locked(rhashtable *ht, bucket_table *tbl, unsigned int b, const void *key)
{
	for (rhash_head *he = rht_dereference_rcu(tbl->buckets[b], ht); !is_marker(he);
	     he = rht_dereference_rcu(he->next, ht))
		if (has_key(ht, obj_of(ht, he), key))
			return he;
	return nullptr;
}

void check_reader(const char *what)
{
	if (!rcu_read_lock_held())
		kern::report_bug(what);
}

// ---- growth

void rehash_bucket(rhashtable *ht, bucket_table *old, bucket_table *tbl, unsigned int b)
{
	bucket_lock(old, b);
	// The tail first: readers on the entries before it keep their way on.
	for (;;) {
		rhash_head __rcu **pprev = &old->buckets[b];
		rhash_head *he = rht_dereference_rcu(*pprev, ht);
		if (is_marker(he))
			break;
		for (rhash_head *next; !is_marker(next = rht_dereference_rcu(he->next, ht)); he = next)
			pprev = &he->next;
		unsigned int nb = bucket_of(tbl, hash_obj(ht, obj_of(ht, he)));
		bucket_lock(tbl, nb);
		rcu_assign_pointer(he->next, rht_dereference_rcu(tbl->buckets[nb], ht));
		rcu_assign_pointer(tbl->buckets[nb], he);
		bucket_unlock(tbl, nb);
		rcu_assign_pointer(*pprev, marker_of(old, b));
	}
	bucket_unlock(old, b);
}

// The caller is the table's grower, the only one that replaces ht->tbl.
bool grow_to(rhashtable *ht, unsigned int shift)
{
	bucket_table *old = rht_dereference(ht->tbl, ht);
	bucket_table *tbl = table_alloc(ht, shift);
	if (!tbl)
		return false;
	rcu_assign_pointer(old->future_tbl, tbl);
	for (unsigned int b = 0; b < old->size; b++)
		rehash_bucket(ht, old, tbl, b);
	rcu_assign_pointer(ht->tbl, tbl);
	// Stopped walks start over in the new array. A walk running now finds
	// the new one at the end of the old, or is told when it stops.
	spin_lock(&ht->lock);
	rhashtable_walker *walker;
	list_for_each_entry(walker, &old->walkers, list)
		walker->tbl = nullptr;
	old->retired = true;
	// A reader in a long section must not hold up the next growth: the
	// old array goes after a grace period, without the grower waiting.
	if (reinterpret_cast<unsigned char *>(old) != ht->first_tbl)
		call_rcu(&old->rcu, table_free_rcu);
	spin_unlock(&ht->lock);
	return true;
}

// The floor for shrinking: min_size rounded up to a power of two, as the
// kernel's, but never below the first array's 64 buckets (the kernel's
// default size; its own floor is 4): a table that never grew is never
// resized, and allocates nothing.
unsigned int min_shift(const rhashtable *ht)
{
	unsigned int shift = 0;
	while ((1u << shift) < min_buckets || (u64{1} << shift) < ht->p.min_size)
		shift++;
	return shift;
}

// As the kernel's rht_shrink_below_30: asked for, fewer objects than 3/10
// of the buckets, and above the floor.
bool shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
	return ht->p.automatic_shrinking &&
	       static_cast<unsigned int>(atomic_read(&ht->nelems)) < tbl->size * 3 / 10 &&
	       tbl->shift > min_shift(ht);
}

// As the kernel's rhashtable_shrink: the power of two at or above 3/2 of the
// objects, at least the floor.
unsigned int shrunk_shift(const rhashtable *ht, u64 nelems)
{
	unsigned int shift = min_shift(ht);
	while ((u64{1} << shift) < nelems * 3 / 2)
		shift++;
	return shift;
}

// Grows the table in the background once it is three quarters full, and
// shrinks it when asked to and below 3/10, as the kernel's deferred worker
// does.
class Grower {
public:
	explicit Grower(rhashtable *ht) : ht_(ht), thread_([this] { run(); }) {}

	~Grower()
	{
		{
			std::lock_guard g(lock_);
			stop_ = true;
		}
		wake_.notify_one();
		thread_.join();
	}

	// After the caller's count went up (sequentially consistent): either
	// the grower reads that count, or this sees its request cleared.
	void kick()
	{
		if (pending_.load() || pending_.exchange(true))
			return;
		std::lock_guard g(lock_);
		wake_.notify_one();
	}

	// Until no growth is asked for or running.
	void wait_idle()
	{
		std::unique_lock lk(lock_);
		idle_.wait(lk, [&] { return stop_ || (!running_ && !pending_.load()); });
	}

private:
	void run()
	{
		resizing = ht_;
		std::unique_lock lk(lock_);
		for (;;) {
			running_ = false;
			idle_.notify_all();
			wake_.wait(lk, [&] { return stop_ || pending_.load(); });
			if (stop_)
				return;
			running_ = true;
			pending_.exchange(false);
			lk.unlock();
			while (grow_once())
				;
			lk.lock();
		}
	}

	// False when the table has the size it should have or cannot be
	// resized now.
	bool grow_once()
	{
		bucket_table *tbl = rht_dereference(ht_->tbl, ht_);
		// Ordered after clearing the request, against kick().
		u64 want = static_cast<u64>(ht_->nelems.counter.load());
		unsigned int shift = tbl->shift;
		while (shift < 31 && want * 4 > (u64{1} << shift) * 3)
			shift++;
		if (shift == tbl->shift && shrink_below_30(ht_, tbl))
			shift = std::min(shrunk_shift(ht_, want), tbl->shift);
		if (shift == tbl->shift)
			return false;
		return grow_to(ht_, shift);
	}

	rhashtable *ht_;
	std::mutex lock_;
	std::condition_variable wake_;
	std::condition_variable idle_;
	std::atomic<bool> pending_{false};
	bool running_ = false;
	bool stop_ = false;
	std::thread thread_;
};

Grower *grower_of(const rhashtable *ht)
{
	return static_cast<Grower *>(ht->grower);
}

unsigned int initial_shift(const rhashtable_params *p)
{
	u64 want = u64{p->nelem_hint} * 4 / 3 + 1;
	if (p->min_size > want)
		want = p->min_size;
	unsigned int shift = 0;
	while ((1u << shift) < min_buckets || (u64{1} << shift) < want)
		shift++;
	return shift;
}

// ---- walks

// The next object from the walk's bucket and position on, in its array or,
// past the end, ERR_PTR(-EAGAIN) and the start of the array that replaces it.
void *walk_find_next(struct rhashtable_iter *iter)
{
	bucket_table *tbl = iter->walker.tbl;
	if (!tbl)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		rhash_head *he;
		for (he = rht_dereference_rcu(tbl->buckets[iter->slot], iter->ht); !is_marker(he);
		     he = rht_dereference_rcu(he->next, iter->ht)) {
			if (!skip)
				break;
			skip--;
		}
		if (!is_marker(he)) {
			iter->skip++;
			iter->p = he;
			return obj_of(iter->ht, he);
		}
		iter->skip = 0;
	}
	iter->p = nullptr;
	// The future array is linked before any object moves to it.
	smp_rmb();
	iter->walker.tbl = rht_dereference_rcu(tbl->future_tbl, iter->ht);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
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
	spin_lock_init(&ht->lock);
	bucket_table *tbl = table_alloc(ht, initial_shift(params));
	if (!tbl)
		return -ENOMEM;
	RCU_INIT_POINTER(ht->tbl, tbl);
	atomic_set(&ht->nelems, 0);
	ht->grower = new Grower(ht);
	return 0;
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg)
{
	if (!rcu_access_pointer(ht->tbl))
		return;
	// Stopped after any growth in progress, so one table is left.
	delete grower_of(ht);
	ht->grower = nullptr;
	resizing = ht;
	bucket_table *tbl = rht_dereference(ht->tbl, ht);
	std::vector<char *> objs;
	for (unsigned int b = 0; b < tbl->size; b++) {
		bucket_lock(tbl, b);
		for (rhash_head *he = rht_dereference(tbl->buckets[b], ht); !is_marker(he);
		     he = rht_dereference(he->next, ht))
			objs.push_back(obj_of(ht, he));
		rcu_assign_pointer(tbl->buckets[b], marker_of(tbl, b));
		bucket_unlock(tbl, b);
	}
	atomic_set(&ht->nelems, 0);
	// Readers that found an object before it was unlinked finish first.
	synchronize_rcu();
	if (free_fn)
		for (char *obj : objs)
			free_fn(obj, arg);
	RCU_INIT_POINTER(ht->tbl, nullptr);
	table_free(ht, tbl);
	resizing = nullptr;
}

// Flattened: hash and compare inlined into the loop every reader runs.
__attribute__((flatten)) void *rhashtable_lookup(struct rhashtable *ht, const void *key,
						 const struct rhashtable_params)
{
	check_reader("rhashtable_lookup outside an RCU read-side section");
	u32 hash = hash_key(ht, key);
	bucket_table *tbl = rht_dereference_rcu(ht->tbl, ht);
	do {
		unsigned int b = bucket_of(tbl, hash);
		rhash_head *end = marker_of(tbl, b);
		rhash_head *he;
		do {
			for (he = rht_dereference_rcu(tbl->buckets[b], ht); !is_marker(he);
			     he = rht_dereference_rcu(he->next, ht))
				if (has_key(ht, obj_of(ht, he), key))
					return obj_of(ht, he);
		} while (unlikely(he != end));
		tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	} while (unlikely(tbl));
	return nullptr;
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
	const char *o = obj_of(ht, obj);
	const void *key = key_of(ht, o);
	u32 hash = hash_obj(ht, o);

	rcu_read_lock();
	bucket_table *tbl = rht_dereference_rcu(ht->tbl, ht);
	unsigned int b;
	// Every table a growth has not left yet may hold the key; the newest
	// one takes the object.
	for (;;) {
		b = bucket_of(tbl, hash);
		bucket_lock(tbl, b);
		if (rhash_head *he = chain_find_locked(ht, tbl, b, key)) {
			bucket_unlock(tbl, b);
			rcu_read_unlock();
			return obj_of(ht, he);
		}
		bucket_table *next = rht_dereference_rcu(tbl->future_tbl, ht);
		if (!next)
			break;
		bucket_unlock(tbl, b);
		tbl = next;
	}
	RCU_INIT_POINTER(obj->next, rht_dereference_rcu(tbl->buckets[b], ht));
	rcu_assign_pointer(tbl->buckets[b], obj);
	bucket_unlock(tbl, b);
	u64 n = static_cast<u64>(atomic_inc_return(&ht->nelems));
	bool full = n * 4 > u64{tbl->size} * 3;
	rcu_read_unlock();
	if (full)
		grower_of(ht)->kick();
	return nullptr;
}

int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params)
{
	void *old = rhashtable_lookup_get_insert_fast(ht, obj, params);
	if (IS_ERR(old))
		return static_cast<int>(PTR_ERR(old));
	return old ? -EEXIST : 0;
}

// Only an object found in the table is unlinked, so removing one that was
// never inserted is a clean -ENOENT.
int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
			   const struct rhashtable_params)
{
	u32 hash = hash_obj(ht, obj_of(ht, obj));
	int err = -ENOENT;
	bool shrink = false;
	rcu_read_lock();
	for (bucket_table *tbl = rht_dereference_rcu(ht->tbl, ht); tbl;) {
		unsigned int b = bucket_of(tbl, hash);
		bucket_lock(tbl, b);
		rhash_head __rcu **pprev = &tbl->buckets[b];
		for (rhash_head *he; !is_marker(he = rht_dereference_rcu(*pprev, ht)); pprev = &he->next) {
			if (he == obj) {
				// The object keeps its link: readers on it go on.
				rcu_assign_pointer(*pprev, rht_dereference_rcu(he->next, ht));
				err = 0;
				break;
			}
		}
		bucket_table *next = rht_dereference_rcu(tbl->future_tbl, ht);
		bucket_unlock(tbl, b);
		if (!err) {
			atomic_dec(&ht->nelems);
			shrink = shrink_below_30(ht, tbl);
			break;
		}
		tbl = next;
	}
	rcu_read_unlock();
	if (shrink)
		grower_of(ht)->kick();
	return err;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	spin_lock(&ht->lock);
	// A growth publishes its array before it takes the lock.
	iter->walker.tbl = rcu_dereference_protected(ht->tbl, lockdep_is_held(&ht->lock));
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		iter->walker.tbl = rht_dereference_rcu(ht->tbl, ht);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		return -EAGAIN;
	}
	if (iter->p) {
		// Still in its chain: go on after it, wherever it is now.
		unsigned int skip = 0;
		for (rhash_head *he = rht_dereference_rcu(iter->walker.tbl->buckets[iter->slot], ht); !is_marker(he);
		     he = rht_dereference_rcu(he->next, ht)) {
			skip++;
			if (he == iter->p) {
				iter->skip = skip;
				return 0;
			}
		}
		iter->p = nullptr;
	}
	return 0;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	check_reader("rhashtable_walk_next outside rhashtable_walk_start");
	if (rhash_head *p = iter->p) {
		p = rht_dereference_rcu(p->next, iter->ht);
		if (!is_marker(p)) {
			iter->skip++;
			iter->p = p;
			return obj_of(iter->ht, p);
		}
		iter->skip = 0;
		iter->slot++;
	}
	return walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	check_reader("rhashtable_walk_peek outside rhashtable_walk_start");
	if (iter->p)
		return obj_of(iter->ht, iter->p);
	// The position after the one found last: look at that one again.
	if (iter->skip)
		iter->skip--;
	return walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	if (bucket_table *tbl = iter->walker.tbl) {
		struct rhashtable *ht = iter->ht;
		spin_lock(&ht->lock);
		if (tbl->retired)
			iter->walker.tbl = nullptr;
		else
			list_add(&iter->walker.list, &tbl->walkers);
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}

void kern::rhashtable_wait_growth(struct rhashtable *ht)
{
	if (Grower *g = grower_of(ht))
		g->wait_idle();
}

unsigned int kern::rhashtable_buckets(struct rhashtable *ht)
{
	return rcu_dereference_protected(ht->tbl, true)->size;
}
