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

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/accounting.h"
#include "kernel/errno.h"
#include "kernel/fault.h"
#include "kernel/jhash.h"
#include "kernel/kcsan.h"
#include "kernel/random.h"
#include "kernel/rhashtable.h"

namespace kern {
// Provides the kernel's rhashtable calls on top of a lock-free hash table. An object's embedded
// rhash_head serves directly as the table's node, and head_offset leads back from the node to the
// object. Lookups, changes and walks run in RCU read-side sections, so a found object stays valid
// only as long as its reader or owner protects it. Successful inserts report the element count to
// the table's Resizer, whose thread does the growing. Teardown stops that thread, unlinks the
// nodes and waits for readers before objects are freed.
void rcu_register_this_thread();
}
void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
void synchronize_rcu(void);

// node_of and iter_of cast between these types, so their sizes and the nodes' alignment must
// agree.
static_assert(sizeof(rhash_head) == sizeof(cds_lfht_node));
static_assert(alignof(rhash_head) == alignof(cds_lfht_node));
static_assert(sizeof(rhashtable_iter::pos) == sizeof(cds_lfht_iter));

namespace {

constexpr unsigned long initial_buckets = 64;

// Grows the table in the background once it is three quarters full, as the
// kernel's deferred worker does. Growth is by load, not by chain length, so
// the table stays proportional to its contents; it never shrinks.
class Resizer {
public:
	explicit Resizer(cds_lfht *tbl) : tbl_(tbl), thread_([this] { run(); }) {}

	~Resizer()
	{
		{
			// Setting the flag under the lock keeps the worker from missing it between testing its
			// condition and going to sleep.
			std::lock_guard g(lock_);
			stop_ = true;
		}
		wake_.notify_one();
		thread_.join();
	}

	void inserted(unsigned long nelems)
	{
		// With 64 buckets, 48 elements give 192 against 192 and nothing happens; the 49th gives
		// 196 and asks for growth. pending_ lets one request through until the worker has
		// finished.
		if (nelems * 4 <= buckets_.load(std::memory_order_relaxed) * 3 ||
		    pending_.exchange(true, std::memory_order_relaxed))
			return;
		{
			std::lock_guard g(lock_);
			want_ = nelems;
		}
		wake_.notify_one();
	}

private:
	void run()
	{
		kern::rcu_register_this_thread();
		std::unique_lock lk(lock_);
		for (;;) {
			wake_.wait(lk, [&] { return stop_ || pending_.load(); });
			if (stop_)
				return;
			unsigned long size = buckets_.load();
			// For 49 elements, 196 exceeds 64 * 3 = 192, so size doubles to 128, where 196 is
			// below 384 and the loop ends.
			while (want_ * 4 > size * 3)
				size *= 2;
			// Inserting threads take the same lock to post a request, so it is not held through
			// the slow resize.
			lk.unlock();
			cds_lfht_resize(tbl_, size);
			buckets_.store(size);
			pending_.store(false);
			lk.lock();
		}
	}

	cds_lfht *tbl_;
	std::mutex lock_;
	std::condition_variable wake_;
	std::atomic<unsigned long> buckets_{initial_buckets};
	std::atomic<bool> pending_{false};
	unsigned long want_ = 0;
	bool stop_ = false;
	// Must stay the last member: the thread starts during construction and uses the members above
	// at once.
	std::thread thread_;
};

Resizer *resizer_of(const rhashtable *ht)
{
	return static_cast<Resizer *>(ht->resizer);
}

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
	// jhash2 reads whole 32-bit words, so a 6-byte key goes to jhash and a 16-byte key is hashed
	// as 4 words.
	if (len & 3)
		return jhash(key, len, ht->seed);
	return jhash2(static_cast<const u32 *>(key), len / 4, ht->seed);
}

int match(cds_lfht_node *node, const void *arg)
{
	// Pairs with kcsan_release before the insert, which marks the object's fields as written
	// before it became visible.
	kern::kcsan_acquire(node);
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
	// Only hashfn is ever called here, so a table that brings obj_hashfn alone is refused instead
	// of being hashed with jhash.
	if (!params->key_len || (!params->hashfn && params->obj_hashfn))
		return -EINVAL;
	std::memset(static_cast<void *>(ht), 0, sizeof(*ht));
	ht->p = *params;
	ht->seed = get_random_u32();
	ht->tbl = cds_lfht_new_flavor(initial_buckets, initial_buckets, 0, 0, &urcu_memb_flavor,
				      nullptr);
	if (!ht->tbl)
		return -ENOMEM;
	ht->resizer = std::make_unique<Resizer>(ht->tbl).release();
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
	// A null tbl marks a table already destroyed, so a second call does nothing.
	if (!ht->tbl)
		return;
	std::unique_ptr<Resizer>(resizer_of(ht)).reset();
	ht->resizer = nullptr;
	// The grower is stopped, so one read-side section can hold the walk.
	std::vector<cds_lfht_node *> nodes;
	cds_lfht_iter iter;
	rcu_read_lock();
	cds_lfht_first(ht->tbl, &iter);
	for (cds_lfht_node *node; (node = cds_lfht_iter_get_node(&iter)); cds_lfht_next(ht->tbl, &iter))
		nodes.push_back(node);
	rcu_read_unlock();
	std::vector<char *> objs;
	objs.reserve(nodes.size());
	rcu_read_lock();
	// An object counts as ours to free only if this call unlinked it.
	for (cds_lfht_node *node : nodes)
		if (cds_lfht_del(ht->tbl, node) == 0)
			objs.push_back(obj_of(ht, node));
	rcu_read_unlock();
	// The table's own helpers may still look at unlinked nodes.
	synchronize_rcu();
	if (free_fn)
		for (char *obj : objs)
			free_fn(obj, arg);
	// liburcu destroys only an empty table, hence the unlinking above.
	cds_lfht_destroy(ht->tbl, nullptr);
	ht->tbl = nullptr;
	atomic_set(&ht->nelems, 0);
}

// The params argument is ignored in favour of those stored by rhashtable_init. The result may be
// used only within the caller's read-side section.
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
	// This section ends before the return, so a caller that goes on to use the object needs its
	// own protection for it.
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
	// Steps back from the head to the start of the object, then on to the key: with head_offset 16
	// and key_offset 8, the key lies 8 bytes before the head.
	const char *key = reinterpret_cast<char *>(obj) - ht->p.head_offset + ht->p.key_offset;
	match_key m{ht, key};
	rcu_read_lock();
	kern::kcsan_release(node_of(obj));
	cds_lfht_node *got = cds_lfht_add_unique(ht->tbl, hash_key(ht, key), match, &m, node_of(obj));
	void *ret = nullptr;
	// Getting our own node back means it was inserted. Otherwise the table is unchanged and the
	// object already holding the key is returned.
	if (got == node_of(obj))
		atomic_inc(&ht->nelems);
	else
		ret = obj_of(ht, got);
	rcu_read_unlock();
	if (!ret)
		resizer_of(ht)->inserted(static_cast<unsigned long>(atomic_read(&ht->nelems)));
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

// Only an object found in the table is unlinked, so removing one that was
// never inserted is a clean -ENOENT.
int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
			   const struct rhashtable_params)
{
	const char *key = reinterpret_cast<char *>(obj) - ht->p.head_offset + ht->p.key_offset;
	match_key m{ht, key};
	cds_lfht_iter iter;
	int err = -ENOENT;
	rcu_read_lock();
	cds_lfht_lookup(ht->tbl, hash_key(ht, key), match, &m, &iter);
	for (cds_lfht_node *node; (node = cds_lfht_iter_get_node(&iter));
	     cds_lfht_next_duplicate(ht->tbl, match, &m, &iter)) {
		// Compares addresses, so a different object with an equal key is left in place.
		if (node == node_of(obj)) {
			err = cds_lfht_del(ht->tbl, node);
			break;
		}
	}
	rcu_read_unlock();
	// Deletion also fails when another thread unlinked the node first, so nelems drops once per
	// object.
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

// The read-side section opened here lasts until rhashtable_walk_stop, so the two must be paired.
// have_last survives a stop, which makes the next step resume instead of starting over.
void rhashtable_walk_start(struct rhashtable_iter *iter)
{
	rcu_read_lock();
	iter->started = false;
}

// Positions the walk after the last object it returned before a stop. The
// table is one list ordered by reversed hash, so an object that vanished
// meanwhile is passed by position: nothing is missed or seen twice.
static void walk_resume(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	cds_lfht_iter *it = iter_of(iter);
	// A key that fits last_key is looked up directly. Longer keys, and objects that have vanished,
	// need the scan from the first node.
	if (ht->p.key_len <= sizeof(iter->last_key)) {
		match_key m{ht, iter->last_key};
		cds_lfht_lookup(ht->tbl, hash_key(ht, iter->last_key), match, &m, it);
		cds_lfht_node *node = cds_lfht_iter_get_node(it);
		if (node && node->reverse_hash == iter->last_rhash) {
			cds_lfht_next(ht->tbl, it);
			return;
		}
	}
	cds_lfht_first(ht->tbl, it);
	for (cds_lfht_node *node; (node = cds_lfht_iter_get_node(it)) && node->reverse_hash <= iter->last_rhash;)
		cds_lfht_next(ht->tbl, it);
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	check_reader("rhashtable_walk_next outside rhashtable_walk_start");
	if (iter->at_end)
		return nullptr;
	struct rhashtable *ht = iter->ht;
	cds_lfht_iter *it = iter_of(iter);
	if (iter->started)
		cds_lfht_next(ht->tbl, it);
	else if (iter->have_last)
		walk_resume(iter);
	else
		cds_lfht_first(ht->tbl, it);
	iter->started = true;

	cds_lfht_node *node = cds_lfht_iter_get_node(it);
	if (!node) {
		iter->at_end = true;
		return nullptr;
	}
	kern::kcsan_acquire(node);
	char *obj = obj_of(ht, node);
	iter->last_rhash = node->reverse_hash;
	if (ht->p.key_len <= sizeof(iter->last_key))
		std::memcpy(iter->last_key, obj + ht->p.key_offset, ht->p.key_len);
	iter->have_last = true;
	return obj;
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	iter->started = false;
	rcu_read_unlock();
}
