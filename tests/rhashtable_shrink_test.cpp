// SPDX-License-Identifier: GPL-2.0-or-later
// The RCU hash table shrinking as the kernel's does with automatic_shrinking:
// when, to what size, and readers and walkers while it happens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "kernel/accounting.h"
#include <linux/jhash.h>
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

rhashtable_params shrinking(u16 min_size = 0, bool automatic = true)
{
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(Obj, key);
	p.head_offset = offsetof(Obj, node);
	p.min_size = min_size;
	p.automatic_shrinking = automatic;
	return p;
}

constexpr auto patience = std::chrono::seconds(20);

class Shrink : public MachineTest {
protected:
	Shrink() : MachineTest(sim::Config{.cpus = 6}) {}

	void init(const rhashtable_params &p)
	{
		if (rcu_access_pointer(ht.tbl))
			destroy();
		params = p;
		ASSERT_EQ(rhashtable_init(&ht, &params), 0);
		objs.clear();
	}

	void destroy()
	{
		rhashtable_free_and_destroy(&ht, [](void *p, void *) { kfree(p); }, nullptr);
		rcu_barrier();
		objs.clear();
	}

	void TearDown() override
	{
		if (rcu_access_pointer(ht.tbl))
			destroy();
		MachineTest::TearDown();
	}

	void insert(u32 key)
	{
		auto *o = static_cast<Obj *>(kzalloc(sizeof(Obj), GFP_KERNEL));
		o->key = key;
		ASSERT_EQ(rhashtable_lookup_get_insert_fast(&ht, &o->node, params), nullptr) << key;
		objs[key] = o;
	}

	void remove(u32 key)
	{
		Obj *o = objs.at(key);
		ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, params), 0) << key;
		kfree_rcu(o, rcu);
		objs.erase(key);
	}

	// Removes every key but the first `keep`.
	void keep_only(u32 keep)
	{
		while (objs.size() > keep)
			remove(std::prev(objs.end())->first);
	}

	unsigned int buckets()
	{
		kern::rhashtable_wait_growth(&ht);
		return kern::rhashtable_buckets(&ht);
	}

	bool all_found()
	{
		rcu_read_lock();
		bool ok = true;
		for (auto &[k, o] : objs)
			ok &= rhashtable_lookup(&ht, &k, params) == o;
		rcu_read_unlock();
		return ok;
	}

	rhashtable_params params{};
	struct rhashtable ht {};
	std::map<u32, Obj *> objs;
};

// From 1000 objects in 2048 buckets down to a number that every order of
// resizes ends at the same size for: below 3/10 of the buckets the table
// shrinks to the power of two at or above 3/2 of the objects; never below
// min_size rounded up, nor below the 64 buckets a table starts with.
TEST_F(Shrink, WhenAndToWhatSize)
{
	struct Case {
		const char *what;
		u16 min_size;
		bool automatic;
		u32 keep;
		unsigned int buckets;
	};
	const Case cases[] = {
		{"above 3/10 of 2048: no shrink", 0, true, 700, 2048},
		{"at 3/10, 614 of 2048", 0, true, 614, 2048},
		{"one below 3/10: to 1024 for 3/2 of 613", 0, true, 613, 1024},
		{"below 3/10: to 1024 for 3/2 of 500", 0, true, 500, 1024},
		{"empty: the 64 buckets of a new table", 0, true, 0, 64},
		{"empty, min_size 512", 512, true, 0, 512},
		{"empty, min_size 300 rounded up", 300, true, 0, 512},
		{"min_size above the objects' size", 1024, true, 100, 1024},
		{"without automatic_shrinking", 0, false, 0, 2048},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		init(shrinking(c.min_size, c.automatic));
		for (u32 k = 0; k < 1000; k++)
			insert(k * 2654435761u);
		EXPECT_EQ(buckets(), 2048u);
		keep_only(c.keep);
		EXPECT_EQ(buckets(), c.buckets);
		EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(c.keep));
		EXPECT_TRUE(all_found());
		// And it grows again as it did.
		for (u32 k = 0; k < 1000 - c.keep; k++)
			insert(k * 2654435761u + 1);
		EXPECT_EQ(buckets(), 2048u);
		EXPECT_TRUE(all_found());
	}
}

// A table that never grew is never resized: it allocates nothing, whatever
// is removed from it.
TEST_F(Shrink, SmallTableAllocatesNothing)
{
	init(shrinking());
	for (u32 k = 0; k < 40; k++)
		insert(k);
	keep_only(0);
	rcu_barrier();
	EXPECT_EQ(buckets(), 64u);
	EXPECT_EQ(kern::acct_live(kern::Kind::kmalloc), 0);
}

// Readers on other CPUs look up keys present the whole time while a writer
// grows the table and shrinks it again, round after round.
TEST_F(Shrink, LookupsNeverMissWhileTheTableShrinks)
{
	init(shrinking());
	constexpr u32 stable = 2000;
	for (u32 k = 0; k < stable; k++)
		insert(k);
	std::atomic<bool> stop{false};
	std::atomic<long> misses{0}, lookups{0};
	std::vector<std::thread> readers;
	for (unsigned r = 0; r < 4; r++)
		readers.emplace_back([&, r] {
			sim::Machine::run_on_cpu(r + 1);
			std::mt19937 rng(r);
			while (!stop.load()) {
				u32 key = rng() % stable;
				rcu_read_lock();
				auto *o = static_cast<Obj *>(rhashtable_lookup(&ht, &key, params));
				if (!o || o->key != key)
					misses++;
				rcu_read_unlock();
				lookups++;
			}
		});
	unsigned int shrinks = 0;
	for (int round = 0; round < 8; round++) {
		for (u32 k = 0; k < 30000; k++)
			insert(1000000 + k);
		unsigned int big = buckets();
		for (u32 k = 0; k < 30000; k++)
			remove(1000000 + k);
		shrinks += buckets() < big;
	}
	long seen = lookups.load();
	while (lookups.load() < seen + 10000)
		std::this_thread::yield();
	stop = true;
	for (std::thread &t : readers)
		t.join();
	EXPECT_EQ(shrinks, 8u);
	EXPECT_EQ(misses.load(), 0);
	EXPECT_EQ(buckets(), 4096u) << "3/2 of 2000, rounded up";
}

// Walkers, one stopping and starting every few objects, while a writer
// makes the table grow and shrink: each walk sees every stable object, also
// when the buckets it walks are being merged, and sees one twice only in a
// walk that is told, as the kernel's walks are, that the table changed under
// it (-EAGAIN). A chain being moved links into the new table's before the
// walk is told, so a repeat may come first. The stopping one stops only at
// stable objects: one that left the table while the walk was stopped at it
// lets the kernel's walk skip what follows it.
TEST_F(Shrink, WalkersSeeStableObjectsOnceWhileItShrinks)
{
	init(shrinking());
	constexpr u32 stable = 300;
	for (u32 i = 0; i < stable; i++)
		insert(i);
	std::atomic<bool> stop{false};
	std::atomic<long> walks{0}, failures{0};
	std::atomic<unsigned> shrinks{0};
	std::thread writer([&] {
		sim::Machine::run_on_cpu(1);
		auto until = std::chrono::steady_clock::now() + patience;
		for (u32 round = 0; round < 6 || (walks.load() < 20 && std::chrono::steady_clock::now() < until);
		     round++) {
			for (u32 i = 0; i < 8192; i++)
				insert(1000000 + i);
			unsigned int big = buckets();
			for (u32 i = 0; i < 8192; i++)
				remove(1000000 + i);
			shrinks += buckets() < big;
		}
		stop = true;
	});
	std::vector<std::thread> walkers;
	for (unsigned w = 0; w < 2; w++)
		walkers.emplace_back([&, w] {
			sim::Machine::run_on_cpu(2 + w);
			while (!stop.load()) {
				TableWalk wk = walk_table<Obj>(&ht, w == 1 ? 5 : 0,
							       [](const Obj &o) { return o.key < stable; });
				if (wk.error)
					failures++;
				for (u32 i = 0; i < stable; i++) {
					if (!wk.seen.count(i))
						failures++;
					else if (wk.seen[i] > 1 && !wk.told)
						failures++;
				}
				walks++;
			}
		});
	writer.join();
	for (std::thread &t : walkers)
		t.join();
	EXPECT_GE(walks.load(), 20);
	EXPECT_GE(shrinks.load(), 6u);
	EXPECT_EQ(failures.load(), 0);
}

// Two buckets that a shrink merges into one, each with a long chain of
// stable objects; the second one's objects are inserted from the highest
// key down, so the move, which takes a chain from its tail, carries the
// highest keys first. A walk across the merge must skip none of them.
TEST_F(Shrink, WalkDoesNotSkipTheUnmovedPartOfAMergedBucket)
{
	rhashtable_params p = shrinking();
	// 600 stable keys under two hashes that differ in bit 21 alone: apart
	// at 2048 buckets and more, merged at the 1024 the table shrinks to;
	// the churn in the top half of the hashes.
	p.hashfn = [](const void *data, u32, u32 seed) -> u32 {
		u32 key;
		std::memcpy(&key, data, sizeof(key));
		if (key < 1000)
			return key < 300 ? 0x10000000 : 0x10200000;
		return jhash(&key, sizeof(key), seed) | 0x80000000;
	};
	init(p);
	for (u32 k = 0; k < 300; k++)
		insert(k);
	for (u32 k = 599; k >= 300; k--)
		insert(k);
	std::atomic<bool> stop{false};
	std::atomic<long> walks{0}, failures{0};
	std::atomic<unsigned> rounds{0};
	std::thread writer([&] {
		sim::Machine::run_on_cpu(1);
		auto until = std::chrono::steady_clock::now() + patience;
		while (rounds.load() < 40 || (failures.load() == 0 && rounds.load() < 200 &&
					     std::chrono::steady_clock::now() < until)) {
			for (u32 i = 0; i < 3000; i++)
				insert(1000000 + i);
			kern::rhashtable_wait_growth(&ht);
			for (u32 i = 0; i < 3000; i++)
				remove(1000000 + i);
			kern::rhashtable_wait_growth(&ht);
			rounds++;
		}
		stop = true;
	});
	std::vector<std::thread> walkers;
	for (unsigned w = 0; w < 3; w++)
		walkers.emplace_back([&, w] {
			sim::Machine::run_on_cpu(2 + w);
			while (!stop.load()) {
				std::vector<int> seen(600);
				struct rhashtable_iter it;
				rhashtable_walk_enter(&ht, &it);
				rhashtable_walk_start(&it);
				for (void *o; (o = rhashtable_walk_next(&it));) {
					if (IS_ERR(o))
						continue;
					u32 key = static_cast<Obj *>(o)->key;
					if (key < 600)
						seen[key]++;
				}
				rhashtable_walk_stop(&it);
				rhashtable_walk_exit(&it);
				for (int n : seen)
					failures += n == 0;
				walks++;
			}
		});
	writer.join();
	for (std::thread &t : walkers)
		t.join();
	EXPECT_EQ(buckets(), 1024u) << "3/2 of 600";
	EXPECT_GE(walks.load(), 40);
	EXPECT_EQ(failures.load(), 0) << "in " << walks.load() << " walks, " << rounds.load() << " rounds";
}

// Destroyed while the grower may be shrinking the table: the objects and the
// array in place when it stops are freed, nothing else.
TEST_F(Shrink, DestroyedWhileShrinking)
{
	for (int round = 0; round < 30; round++) {
		init(shrinking());
		for (u32 k = 0; k < 3000; k++)
			insert(k);
		EXPECT_EQ(buckets(), 4096u);
		for (u32 k = 0; k < 2990; k++)
			remove(k);
		destroy();
		ASSERT_EQ(kern::acct_live(kern::Kind::kmalloc), 0) << "round " << round;
	}
}

} // namespace
