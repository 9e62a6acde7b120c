// SPDX-License-Identifier: GPL-2.0-or-later
// The RCU hash table under growth, walks and faults, and the kmalloc it
// allocates from.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kernel/accounting.h"
#include <linux/errno.h>
#include <linux/kcsan.h>
#include <linux/rhashtable.h>
#include <linux/slab.h>
#include "support/machine_test.h"
#include "support/rhashtable_walk.h"

using namespace zqvtest;

namespace {

struct Obj {
	u32 key;
	struct rhash_head node;
	struct rcu_head rcu;
};

const rhashtable_params params = [] {
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(Obj, key);
	p.head_offset = offsetof(Obj, node);
	return p;
}();

constexpr auto patience = std::chrono::seconds(20);

#ifdef ZQV_SLAB_PER_OBJECT
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

long kmallocs()
{
	return kern::acct_live(kern::Kind::kmalloc);
}

class HashTable : public MachineTest {
protected:
	HashTable() : MachineTest(sim::Config{.cpus = 6}) {}

	void SetUp() override { ASSERT_EQ(rhashtable_init(&ht, &params), 0); }

	void TearDown() override
	{
		if (rcu_access_pointer(ht.tbl))
			rhashtable_free_and_destroy(&ht, [](void *p, void *) { kfree(p); }, nullptr);
		MachineTest::TearDown();
	}

	static Obj *make(u32 key)
	{
		auto *o = static_cast<Obj *>(kzalloc(sizeof(Obj), GFP_KERNEL));
		o->key = key;
		return o;
	}

	Obj *insert(u32 key)
	{
		Obj *o = make(key);
		EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &o->node, params), nullptr) << key;
		return o;
	}

	void remove(Obj *o)
	{
		ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, params), 0) << o->key;
		kfree_rcu(o, rcu);
	}

	Obj *find(u32 key)
	{
		return static_cast<Obj *>(rhashtable_lookup_fast(&ht, &key, params));
	}

	bucket_table *table() { return rcu_access_pointer(ht.tbl); }

	// Until a growth from `from` has been published.
	bool grown_from(bucket_table *from)
	{
		auto until = std::chrono::steady_clock::now() + patience;
		while (table() == from)
			if (std::chrono::steady_clock::now() > until)
				return false;
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return true;
	}

	struct rhashtable ht {};
};

// Readers on other CPUs look up keys that are present the whole time, while
// the table grows from 64 buckets to 128k and then loses half its objects.
TEST_F(HashTable, LookupsNeverMissWhileTheTableGrows)
{
	constexpr u32 n = 80000;
	std::vector<Obj *> objs(n);
	std::atomic<u32> published{0};
	// Readers take only even keys once they have seen this set.
	std::atomic<bool> evens_only{false}, stop{false};
	std::array<std::atomic<bool>, 4> evens_seen{};
	std::atomic<long> misses{0}, wrong{0}, lookups{0};

	std::vector<std::thread> readers;
	for (unsigned r = 0; r < 4; r++) {
		readers.emplace_back([&, r] {
			sim::Machine::run_on_cpu(r + 1);
			std::mt19937 rng(r);
			while (!stop.load()) {
				bool evens = evens_only.load();
				evens_seen[r] = evens;
				u32 upto = published.load();
				if (!upto)
					continue;
				u32 key = rng() % upto;
				if (evens)
					key &= ~1u;
				rcu_read_lock();
				auto *o = static_cast<Obj *>(rhashtable_lookup(&ht, &key, params));
				if (!o)
					misses++;
				else if (o->key != key)
					wrong++;
				rcu_read_unlock();
				lookups++;
			}
		});
	}

	bucket_table *first = table();
	for (u32 i = 0; i < n; i++) {
		objs[i] = insert(i);
		published.store(i + 1);
	}
	EXPECT_TRUE(grown_from(first));
	evens_only = true;
	for (auto &seen : evens_seen)
		while (!seen.load())
			std::this_thread::yield();
	for (u32 i = 1; i < n; i += 2)
		remove(objs[i]);
	for (u32 i = 1; i < n; i += 2)
		EXPECT_EQ(find(i), nullptr);
	long seen = lookups.load();
	while (lookups.load() < seen + 10000)
		std::this_thread::yield();
	stop = true;
	for (std::thread &t : readers)
		t.join();

	EXPECT_EQ(misses.load(), 0);
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(n / 2));
}

// A walk stopped midway with one object still to be dealt with, as a dump
// leaves the one it had no room for, and started again with a peek: it goes
// on at that object, or at its place when it was removed, as long as
// nothing else left its chain. A growth meanwhile makes it start over in the
// new table, and say so.
TEST_F(HashTable, WalkResumesAtThePendingObject)
{
	struct Case {
		const char *what;
		bool grow;
		bool remove_ahead;
		bool remove_pending;
		bool insert;
	};
	const Case cases[] = {
		{"nothing changed", false, false, false, false},
		{"the table grew", true, false, false, false},
		{"objects not yet seen removed", false, true, false, false},
		{"the pending object removed", false, false, true, false},
		{"objects inserted", false, false, false, true},
		{"grew, and both removed", true, true, true, false},
	};
	u32 next_key = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Sized for the first thousand and the inserts: only a growth
		// grows it.
		rhashtable_free_and_destroy(&ht, [](void *p, void *) { kfree(p); }, nullptr);
		rhashtable_params sized = params;
		sized.nelem_hint = 1000;
		ASSERT_EQ(rhashtable_init(&ht, &sized), 0);
		std::map<u32, Obj *> present;
		for (u32 i = 0; i < 1000; i++, next_key++)
			present[next_key * 2654435761u] = insert(next_key * 2654435761u);
		bucket_table *before = table();

		std::map<u32, int> seen;
		struct rhashtable_iter it;
		rhashtable_walk_enter(&ht, &it);
		ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
		Obj *pending = nullptr;
		for (int i = 0; i < 300; i++) {
			if (pending)
				seen[pending->key]++;
			pending = static_cast<Obj *>(rhashtable_walk_next(&it));
			ASSERT_TRUE(pending && !IS_ERR(pending));
		}
		rhashtable_walk_stop(&it);
		const u32 pending_key = pending->key;

		std::set<u32> gone;
		auto drop = [&](Obj *o) {
			gone.insert(o->key);
			remove(o);
		};
		if (c.remove_pending)
			drop(pending);
		if (c.remove_ahead) {
			int dropped = 0;
			for (auto &[k, o] : present)
				if (!seen.count(k) && !gone.count(k) && k != pending_key && dropped++ % 3 == 0)
					drop(o);
		}
		std::set<u32> added;
		if (c.insert || c.grow) {
			for (u32 i = 0; i < (c.grow ? 1000u : 200u); i++, next_key++)
				added.insert(insert(next_key * 2654435761u)->key);
			if (c.grow) {
				EXPECT_TRUE(grown_from(before));
				kern::rhashtable_wait_growth(&ht);
			}
		}
		EXPECT_EQ(table() != before, c.grow);

		const int started = rhashtable_walk_start_check(&it);
		EXPECT_EQ(started, c.grow ? -EAGAIN : 0);
		if (started == -EAGAIN)
			seen.clear();
		void *p = rhashtable_walk_peek(&it);
		if (!c.grow && !c.remove_pending) {
			EXPECT_EQ(p, pending) << "the pending object comes first";
		}
		for (; p; p = rhashtable_walk_next(&it)) {
			ASSERT_FALSE(IS_ERR(p));
			seen[static_cast<Obj *>(p)->key]++;
		}
		rhashtable_walk_stop(&it);
		rhashtable_walk_exit(&it);

		for (auto &[k, n] : seen) {
			EXPECT_EQ(n, 1) << "seen " << n << " times: " << k;
			EXPECT_TRUE(present.count(k) || added.count(k)) << "never inserted: " << k;
		}
		for (auto &[k, o] : present) {
			if (!gone.count(k)) {
				EXPECT_EQ(seen.count(k), 1u) << "missed " << k;
			}
		}
		for (u32 key : gone) {
			EXPECT_EQ(seen.count(key), 0u) << "removed before the walk reached it: " << key;
		}
	}
}

// Walkers, some stopping and starting every few objects, against a writer
// that grows the table and removes again. A walker that stops only where
// the object it is on stays, as the kernel asks, sees every stable object,
// and sees one twice only after a growth told it that it starts over.
TEST_F(HashTable, WalkersSeeStableObjectsWhileWritersChurn)
{
	constexpr u32 stable = 500;
	for (u32 i = 0; i < stable; i++)
		insert(i);
	std::atomic<bool> stop{false};
	std::atomic<long> walks{0}, failures{0};

	// Each round twice the last, so the table grows in every one but the
	// last few; on until the walkers have walked a few times meanwhile.
	std::thread writer([&] {
		sim::Machine::run_on_cpu(1);
		std::vector<Obj *> churn;
		auto until = std::chrono::steady_clock::now() + patience;
		for (u32 round = 0; round < 7 || (walks.load() < 10 && std::chrono::steady_clock::now() < until);
		     round++) {
			u32 count = 1024u << (round < 3 ? round : 3);
			for (u32 i = 0; i < count; i++)
				churn.push_back(insert(1000000 * (round % 7 + 1) + i));
			for (Obj *o : churn)
				remove(o);
			churn.clear();
		}
		stop = true;
	});
	std::vector<std::thread> walkers;
	for (unsigned w = 0; w < 2; w++) {
		walkers.emplace_back([&, w] {
			sim::Machine::run_on_cpu(2 + w);
			while (!stop.load()) {
				TableWalk wk = walk_table<Obj>(&ht, w == 1 ? 7 : 0,
							       [](const Obj &o) { return o.key < stable; });
				if (wk.error || wk.repeat_untold)
					failures++;
				for (u32 i = 0; i < stable; i++)
					if (!wk.seen.count(i))
						failures++;
				walks++;
			}
		});
	}
	writer.join();
	for (std::thread &t : walkers)
		t.join();
	EXPECT_GE(walks.load(), 10);
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(stable));
}

// A bucket array replaced by growth stays until readers that may be on it
// have left; then it goes. The first array is part of the table itself, so
// the count is taken from the second growth on.
TEST_F(HashTable, ReplacedBucketArrayIsFreedAfterAGracePeriod)
{
	u32 key = 0;
	bucket_table *tbl = table();
	while (table() == tbl)
		insert(key++);
	// Inserts made during the move may have asked for another growth.
	kern::rhashtable_wait_growth(&ht);
	rcu_barrier();
	long objects = key;
	ASSERT_EQ(kmallocs(), objects + 1);

	std::atomic<bool> holding{false}, release{false};
	std::atomic<long> found{0};
	std::thread reader([&] {
		sim::Machine::run_on_cpu(1);
		rcu_read_lock();
		holding = true;
		while (!release.load()) {
			u32 k = static_cast<u32>(found.load() % objects);
			if (rhashtable_lookup(&ht, &k, params))
				found++;
		}
		rcu_read_unlock();
	});
	while (!holding.load())
		std::this_thread::yield();
	// Twice: a reader's long section must not hold up the next growth.
	for (int growth = 0; growth < 2; growth++) {
		tbl = table();
		u32 grown_at = key;
		while (table() == tbl && key < grown_at + 100000)
			insert(key++);
		if (!grown_from(tbl)) {
			ADD_FAILURE() << "growth " << growth << " waited for the reader";
			break;
		}
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	// The objects, the current array and both replaced ones; more when
	// inserts made during a slow move have already started another growth.
	EXPECT_GE(kmallocs(), key + 3) << "an old array went while a reader was in its section";
	release = true;
	reader.join();
	EXPECT_GT(found.load(), 0);

	kern::rhashtable_wait_growth(&ht);
	rcu_barrier();
	EXPECT_EQ(kmallocs(), key + 1);
}

// Destroyed while the grower may be replacing the bucket array: the objects
// and the array in place when it stops are freed, nothing else.
TEST_F(HashTable, DestroyedWhileGrowing)
{
	for (int round = 0; round < 50; round++) {
		for (u32 k = 0; k < 2000; k++)
			insert(k);
		rhashtable_free_and_destroy(&ht, [](void *p, void *) { kfree(p); }, nullptr);
		rcu_barrier();
		ASSERT_EQ(kmallocs(), 0) << "round " << round;
		ASSERT_EQ(rhashtable_init(&ht, &params), 0);
	}
}

TEST_F(HashTable, InitFailsCleanly)
{
	rhashtable_destroy(&ht);
	struct Case {
		const char *what;
		std::function<void()> arm;
		u16 nelem_hint;
		int err;
	};
	const Case cases[] = {
		{"named fault", [this] { m.fail_op("rhashtable_init"); }, 0, -ENOMEM},
		{"bucket array allocation", [this] { m.fail_kind(kern::Kind::kmalloc); }, 1000, -ENOMEM},
		{"no key", [] {}, 0, -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		rhashtable_params p = params;
		p.nelem_hint = c.nelem_hint;
		if (c.err == -EINVAL)
			p.key_len = 0;
		c.arm();
		struct rhashtable t {};
		EXPECT_EQ(rhashtable_init(&t, &p), c.err);
		m.fail_off();
		EXPECT_TRUE(m.live().empty()) << m.live().describe();
	}
	// Without faults the same hint allocates its array up front.
	rhashtable_params p = params;
	p.nelem_hint = 1000;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(kmallocs(), 1);
}

// A refused insertion leaves the table as it was; a growth that cannot
// allocate leaves every object reachable, and the table grows later.
TEST_F(HashTable, InsertAndGrowthFaultsLeaveTheTableWhole)
{
	Obj *kept = insert(1);
	Obj *refused = make(2);
	m.fail_op("rhashtable_insert");
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &refused->node, params), ERR_PTR(-ENOMEM));
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &refused->node, params), -ENOMEM);
	m.fail_off();
	EXPECT_EQ(find(2), nullptr);
	EXPECT_EQ(find(1), kept);
	EXPECT_EQ(atomic_read(&ht.nelems), 1);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &refused->node, params), -ENOENT);
	kfree(refused);

	std::vector<Obj *> objs;
	for (u32 k = 100; k < 1100; k++)
		objs.push_back(make(k));
	bucket_table *tbl = table();
	m.fail_kind(kern::Kind::kmalloc);
	for (Obj *o : objs)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, params), 0);
	auto until = std::chrono::steady_clock::now() + patience;
	while (!m.faults_injected() && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_GT(m.faults_injected(), 0u) << "growth was tried";
	EXPECT_EQ(table(), tbl);
	for (Obj *o : objs)
		EXPECT_EQ(find(o->key), o);
	m.fail_off();
	insert(5000);
	EXPECT_TRUE(grown_from(tbl));
	for (Obj *o : objs)
		EXPECT_EQ(find(o->key), o);
}

using Slab = MachineTest;

// Live objects of every size class and beyond: aligned, zeroed, at least as
// big as asked, and disjoint.
TEST_F(Slab, ObjectsAreAlignedZeroedAndDisjoint)
{
	const size_t sizes[] = {1, 7, 8, 24, 56, 64, 65, 100, 192, 1000, 4096, 8192, 8193, 100000, size_t{3} << 20};
	std::vector<std::pair<unsigned char *, size_t>> objs;
	for (int round = 0; round < 20; round++) {
		for (size_t size : sizes) {
			auto *p = static_cast<unsigned char *>(kzalloc(size, GFP_KERNEL));
			ASSERT_NE(p, nullptr) << size;
			EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size >= 16 ? 16 : 8), 0u) << size;
			EXPECT_GE(ksize(p), size);
			for (size_t i = 0; i < size; i++)
				ASSERT_EQ(p[i], 0) << "size " << size << " byte " << i;
			std::memset(p, static_cast<int>(objs.size() & 0xff), size);
			objs.emplace_back(p, size);
		}
	}
	EXPECT_EQ(kmallocs(), static_cast<long>(objs.size()));
	for (size_t n = 0; n < objs.size(); n++) {
		auto [p, size] = objs[n];
		for (size_t i = 0; i < size; i++)
			ASSERT_EQ(p[i], n & 0xff) << "object " << n << " of size " << size << " overwritten";
		kfree(p);
	}
	EXPECT_EQ(kmallocs(), 0);
}

// Threads allocating and freeing each other's objects never get one that
// is still in use.
TEST_F(Slab, ObjectsPassedBetweenThreadsAreNeverHandedOutTwice)
{
	constexpr int per_thread = 20000;
	std::atomic<long> clashes{0};
	std::vector<std::thread> threads;
	std::vector<std::vector<u64 *>> handed(4);
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			std::vector<u64 *> mine;
			for (int i = 0; i < per_thread; i++) {
				size_t size = 8 + rng() % 120;
				auto *p = static_cast<u64 *>(kmalloc(size, GFP_KERNEL));
				p[0] = (u64{static_cast<unsigned>(t)} << 32) | static_cast<unsigned>(i);
				mine.push_back(p);
				if (rng() % 3 == 0) {
					u64 *q = mine[rng() % mine.size()];
					std::swap(q, mine.back());
					mine.pop_back();
					if ((q[0] >> 32) != static_cast<u64>(t))
						clashes++;
					kfree(q);
				}
			}
			for (u64 *p : mine)
				if ((p[0] >> 32) != static_cast<u64>(t))
					clashes++;
			handed[t] = std::move(mine);
		});
	}
	for (std::thread &t : threads)
		t.join();
	// Freed by threads other than their allocators.
	std::vector<std::thread> freers;
	for (int t = 0; t < 4; t++)
		freers.emplace_back([&, t] {
			for (u64 *p : handed[(t + 1) % 4])
				kfree(p);
		});
	for (std::thread &t : freers)
		t.join();
	EXPECT_EQ(clashes.load(), 0);
	EXPECT_EQ(kmallocs(), 0);
}

TEST_F(Slab, BadFreesAreReported)
{
	struct Case {
		const char *what;
		size_t size;
		bool twice;    // free, then free again
		size_t offset; // free a pointer into the object
		const char *report;
	};
	const Case cases[] = {
		{"small object freed twice", 56, true, 0, "double free"},
		{"large object freed twice", 20000, true, 0, "double free"},
		{"pointer into a small object", 56, false, 8, "not a kmalloc object"},
		{"pointer into a large object", 20000, false, 64, "not a kmalloc object"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.twice && sanitized)
			continue; // the sanitizer reports the use after free first
		m.clear_log();
		long bugs = m.bugs();
		auto *p = static_cast<char *>(kzalloc(c.size, GFP_KERNEL));
		if (c.twice) {
			kfree(p);
			kfree(p);
		} else {
			kfree(p + c.offset);
			kfree(p);
		}
		EXPECT_EQ(m.bugs(), bugs + 1);
		EXPECT_NE(m.log_text().find(c.report), std::string::npos) << m.log_text();
		EXPECT_EQ(kmallocs(), 0);
	}
	kern::acct_reset();
}

using HashTableBasics = MachineTest;

TEST_F(HashTableBasics, GrowsAndWalksEveryObjectOnce)
{
	struct rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &params), 0);
	constexpr u32 n = 20000;
	for (u32 i = 0; i < n; i++) {
		auto *o = static_cast<Obj *>(kzalloc(sizeof(Obj), GFP_KERNEL));
		o->key = i * 7919;
		ASSERT_EQ(rhashtable_lookup_get_insert_fast(&ht, &o->node, params), nullptr);
	}
	EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(n));

	Obj dup{};
	dup.key = 7919 * 5;
	rcu_read_lock();
	void *present = rhashtable_lookup(&ht, &dup.key, params);
	rcu_read_unlock();
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &dup.node, params), present);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &dup.node, params), -ENOENT);

	// A walk, stopped and restarted midway, sees each object exactly once
	// when nothing changes meanwhile (no growth either); odd keys are
	// removed as it goes.
	kern::rhashtable_wait_growth(&ht);
	std::set<u32> seen;
	struct rhashtable_iter it;
	rhashtable_walk_enter(&ht, &it);
	rhashtable_walk_start(&it);
	for (u32 i = 0;; i++) {
		if (i == n / 2) {
			rhashtable_walk_stop(&it);
			rhashtable_walk_start(&it);
		}
		auto *o = static_cast<Obj *>(rhashtable_walk_next(&it));
		if (!o)
			break;
		ASSERT_FALSE(IS_ERR(o));
		EXPECT_TRUE(seen.insert(o->key).second) << "seen twice: " << o->key;
		if (o->key & 1) {
			ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, params), 0);
			kfree_rcu(o, rcu);
		}
	}
	rhashtable_walk_stop(&it);
	rhashtable_walk_exit(&it);
	EXPECT_EQ(seen.size(), n);
	EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(n / 2));

	rhashtable_free_and_destroy(&ht, [](void *p, void *) { kfree(p); }, nullptr);
	rcu_barrier();
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::kmalloc)], 0);
}

} // namespace
