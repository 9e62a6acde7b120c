// SPDX-License-Identifier: GPL-2.0-or-later
// The module's MAC table (zqv_mac_learn / zqv_mac_lookup on the kernel
// rhashtable) side by side with the hash tables a user would pick, on the
// same keys in the same order. Peers store what the module stores: device,
// VLAN and last-seen tick.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include <linux/netdevice.h>
#include <linux/slab.h>

#if ZQV_BENCH_TBB
#include <tbb/concurrent_hash_map.h>
#endif
#if ZQV_BENCH_CUCKOO
#include <libcuckoo/cuckoohash_map.hh>
#endif

using zqvbench::check;

namespace {

// Times learning and looking up MAC addresses in the module's table and in up to three user-space
// maps, which share one set of methods so that the same templates drive them all. main() creates
// the machine and two devices, then registers the benchmarks for each table. fill() loads a table
// with the clients on dev_a, and does so again only when the size differs or a benchmark marked
// the table dirty. The global keys give index i the same client in every table.
constexpr unsigned bench_cpus = 9;
constexpr unsigned long refresh_ticks = 100; // HZ, as the module refreshes

sim::Machine *machine;
struct net_device *dev_a, *dev_b;

// Distinct locally administered unicast MACs: a bijection of the index.
std::uint64_t key_of(std::uint64_t i)
{
	// An odd multiplier and the xor-shift are both reversible on 32 bits, so indexes below 2^32
	// give distinct keys. Index 0 gives 02:10:00:00:00:00.
	std::uint32_t x = static_cast<std::uint32_t>(i) * 0x9e3779b1u;
	x ^= x >> 15;
	return 0x021000000000ULL | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(i >> 32)) << 32) | x;
}

void mac_bytes(std::uint64_t key, std::uint8_t *mac)
{
	// The lowest byte goes last: key 0x021000000001 becomes 02:10:00:00:00:01.
	for (int i = 5; i >= 0; i--, key >>= 8)
		mac[i] = static_cast<std::uint8_t>(key);
}

// The same key order for every table: a shuffle of the N clients.
struct Keys {
	std::size_t n = 0;
	std::vector<std::uint64_t> order;
	std::vector<std::array<std::uint8_t, 6>> macs;

	// The fixed seed repeats the same order from run to run. order and macs are rewritten in step,
	// macs[i] being the bytes of order[i], so no other thread may be reading them.
	void build(std::size_t count)
	{
		if (n == count)
			return;
		n = count;
		std::vector<std::uint64_t> idx(count);
		std::iota(idx.begin(), idx.end(), 0);
		std::shuffle(idx.begin(), idx.end(), std::mt19937_64(42));
		order.resize(count);
		macs.resize(count);
		for (std::size_t i = 0; i < count; i++) {
			order[i] = key_of(idx[i]);
			mac_bytes(order[i], macs[i].data());
		}
	}
};

Keys keys;

// The C heap and what kmalloc maps itself.
std::size_t heap_in_use()
{
	// uordblks counts the arena chunks in use and hblkhd the large blocks that malloc maps
	// separately; big hash arrays can land in either.
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd + kern::slab_mapped_bytes();
}

// ---- the module's table

struct ModuleTable {
	static constexpr const char *name = "zqv";
	decltype(&zqv_mac_learn) learn_fn = nullptr;
	decltype(&zqv_mac_lookup) lookup_fn = nullptr;

	// Must run before learn or lookup, whose pointers start out null; fill() sees to it. Resolving
	// the names once keeps the symbol search out of the timed loops.
	void bind()
	{
		if (!learn_fn) {
			learn_fn = ZQV(zqv_mac_learn);
			lookup_fn = ZQV(zqv_mac_lookup);
		}
	}
	void clear() { ZQV(zqv_mac_flush)(); }
	// The module finds the entries of a device itself; the peers have no such index and erase the
	// keys they noted in b_keys.
	void drop_dev_b() { ZQV(zqv_mac_remove_by_dev)(dev_b); }
	void learn(std::size_t i, struct net_device *dev, u16 vlan)
	{
		// The read-side section is part of what each call costs, so it is timed too.
		rcu_read_lock();
		learn_fn(keys.macs[i].data(), dev, vlan);
		rcu_read_unlock();
	}
	// For clients that are not in keys. The module takes the bytes and ignores the number; the
	// peers do the reverse.
	void learn_mac(const std::uint8_t *mac, std::uint64_t, struct net_device *dev, u16 vlan)
	{
		rcu_read_lock();
		learn_fn(mac, dev, vlan);
		rcu_read_unlock();
	}
	struct net_device *lookup(std::size_t i, u16 *vlan)
	{
		rcu_read_lock();
		struct net_device *d = lookup_fn(keys.macs[i].data(), vlan);
		rcu_read_unlock();
		return d;
	}
};

// ---- peers

struct Value {
	struct net_device *dev;
	u16 vlan;
	unsigned long last_seen;
};

inline unsigned long now_ticks()
{
	return jiffies;
}

// Callers may hold only a shared lock, so several threads can reach the same stamp; hence the
// atomic access.
inline void refresh(Value &v)
{
	std::atomic_ref<unsigned long> seen(v.last_seen);
	unsigned long now = now_ticks();
	// Skipping recent stamps avoids writing to the entry on every frame: a stamp of 1000 is kept
	// at tick 1100 and replaced at 1101. The unsigned difference also holds when the counter
	// wraps.
	if (now - seen.load(std::memory_order_relaxed) > refresh_ticks)
		seen.store(now, std::memory_order_relaxed);
}

struct LockedMap {
	static constexpr const char *name = "unordered_map+shared_mutex";
	std::unordered_map<std::uint64_t, Value> map;
	std::shared_mutex lock;
	std::vector<std::uint64_t> b_keys;

	void bind() {}
	void clear()
	{
		std::unique_lock g(lock);
		map.clear();
	}
	// A known client on the same device needs only the shared lock. A new or moved one takes the
	// exclusive lock, after the inner block has released the shared one.
	void learn_key(std::uint64_t k, struct net_device *dev, u16 vlan)
	{
		{
			std::shared_lock g(lock);
			auto it = map.find(k);
			if (it != map.end() && it->second.dev == dev) {
				refresh(it->second);
				return;
			}
		}
		std::unique_lock g(lock);
		// Another thread may have added the client between the two locks; assigning over an
		// existing entry covers that.
		map.insert_or_assign(k, Value{dev, vlan, now_ticks()});
	}
	void learn(std::size_t i, struct net_device *dev, u16 vlan) { learn_key(keys.order[i], dev, vlan); }
	void learn_mac(const std::uint8_t *, std::uint64_t k, struct net_device *dev, u16 vlan)
	{
		learn_key(k, dev, vlan);
		// Appended outside the lock, so learn_mac needs a single calling thread.
		b_keys.push_back(k);
	}
	void drop_dev_b()
	{
		std::unique_lock g(lock);
		for (std::uint64_t k : b_keys)
			map.erase(k);
		b_keys.clear();
	}
	struct net_device *lookup(std::size_t i, u16 *vlan)
	{
		std::shared_lock g(lock);
		auto it = map.find(keys.order[i]);
		if (it == map.end())
			return nullptr;
		*vlan = it->second.vlan;
		return it->second.dev;
	}
};

#if ZQV_BENCH_TBB
struct TbbMap {
	static constexpr const char *name = "tbb::concurrent_hash_map";
	using Map = tbb::concurrent_hash_map<std::uint64_t, Value>;
	Map map;
	std::vector<std::uint64_t> b_keys;

	void bind() {}
	void clear() { map.clear(); }
	void learn_key(std::uint64_t k, struct net_device *dev, u16 vlan)
	{
		{
			// The accessor keeps the element read-locked until this block ends. It must be gone
			// before the write accessor below asks for the same key, or the thread would wait for
			// itself.
			Map::const_accessor a;
			if (map.find(a, k) && a->second.dev == dev) {
				refresh(const_cast<Value &>(a->second));
				return;
			}
		}
		Map::accessor a;
		// Returns with the element write-locked whether it was just created or already there, so
		// one assignment serves new and moved clients.
		map.insert(a, k);
		a->second = Value{dev, vlan, now_ticks()};
	}
	void learn(std::size_t i, struct net_device *dev, u16 vlan) { learn_key(keys.order[i], dev, vlan); }
	void learn_mac(const std::uint8_t *, std::uint64_t k, struct net_device *dev, u16 vlan)
	{
		learn_key(k, dev, vlan);
		b_keys.push_back(k);
	}
	void drop_dev_b()
	{
		for (std::uint64_t k : b_keys)
			map.erase(k);
		b_keys.clear();
	}
	struct net_device *lookup(std::size_t i, u16 *vlan)
	{
		Map::const_accessor a;
		if (!map.find(a, keys.order[i]))
			return nullptr;
		*vlan = a->second.vlan;
		return a->second.dev;
	}
};
#endif

#if ZQV_BENCH_CUCKOO
struct CuckooMap {
	static constexpr const char *name = "libcuckoo";
	libcuckoo::cuckoohash_map<std::uint64_t, Value> map;
	std::vector<std::uint64_t> b_keys;

	void bind() {}
	void clear() { map.clear(); }
	void learn_key(std::uint64_t k, struct net_device *dev, u16 vlan)
	{
		bool same = false;
		// The callback runs with the buckets locked, and not at all on a miss; same then stays
		// false and the client is inserted below.
		map.find_fn(k, [&](const Value &v) {
			if (v.dev == dev) {
				refresh(const_cast<Value &>(v));
				same = true;
			}
		});
		if (same)
			return;
		map.insert_or_assign(k, Value{dev, vlan, now_ticks()});
	}
	void learn(std::size_t i, struct net_device *dev, u16 vlan) { learn_key(keys.order[i], dev, vlan); }
	void learn_mac(const std::uint8_t *, std::uint64_t k, struct net_device *dev, u16 vlan)
	{
		learn_key(k, dev, vlan);
		b_keys.push_back(k);
	}
	void drop_dev_b()
	{
		for (std::uint64_t k : b_keys)
			map.erase(k);
		b_keys.clear();
	}
	struct net_device *lookup(std::size_t i, u16 *vlan)
	{
		struct net_device *d = nullptr;
		// Both fields are copied out while the buckets are locked; on a miss d stays null.
		map.find_fn(keys.order[i], [&](const Value &v) {
			*vlan = v.vlan;
			d = v.dev;
		});
		return d;
	}
};
#endif

// Each table filled with the N clients on dev_a; refilled when a benchmark
// left it changed.
template <typename T>
struct Filled {
	T table;
	std::size_t n = 0;
	bool dirty = true;
	std::size_t bytes = 0;
};

template <typename T>
Filled<T> &filled()
{
	// Kept for the life of the process, so the contents carry over from one benchmark to the next.
	static Filled<T> *f = new Filled<T>();
	return *f;
}

template <typename T>
T &fill(std::size_t n)
{
	Filled<T> &f = filled<T>();
	f.table.bind();
	if (f.n == n && !f.dirty)
		return f.table;
	keys.build(n);
	f.table.clear();
	// Lets pending RCU callbacks finish first, as memory freed during the fill would make it look
	// cheaper.
	rcu_barrier();
	// What kmalloc keeps for reuse counts as free, as the C heap's free
	// chunks do: a fill that reuses it is charged for it.
	std::size_t before = heap_in_use() - kern::slab_idle_bytes();
	for (std::size_t i = 0; i < n; i++)
		f.table.learn(i, dev_a, 10);
	f.bytes = heap_in_use() - before;
	f.n = n;
	f.dirty = false;
	// One untimed lookup of every client, so that a table that lost an entry stops the run.
	u16 vlan = 0;
	for (std::size_t i = 0; i < n; i++)
		check(f.table.lookup(i, &vlan) == dev_a && vlan == 10, std::string(T::name) + ": client not learned");
	return f.table;
}

template <typename T>
void BM_Lookup(benchmark::State &state)
{
	sim::Machine::run_on_cpu(static_cast<unsigned>(state.thread_index()));
	const std::size_t n = static_cast<std::size_t>(state.range(0));
	if (state.thread_index() == 0)
		fill<T>(n);
	// The other threads take only a reference here. They first read entries inside the loop, past
	// the start barrier, when thread 0 has finished filling.
	T &t = filled<T>().table;
	// Threads walk the same shuffled order from different places.
	std::size_t i = (n / static_cast<std::size_t>(state.threads())) * static_cast<std::size_t>(state.thread_index());
	u16 vlan = 0;
	for (auto _ : state) {
		struct net_device *d = t.lookup(i, &vlan);
		benchmark::DoNotOptimize(d);
		// With 1000 clients and 4 threads, the third starts at 500 and goes on from 0 after 999.
		if (++i == n)
			i = 0;
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	// Heap growth while filling; only the module's table allocates all of
	// it through the C heap (TBB has its own allocator).
	if (state.thread_index() == 0 && std::is_same_v<T, ModuleTable>)
		state.counters["bytes_per_entry"] =
			static_cast<double>(filled<T>().bytes) / static_cast<double>(filled<T>().n);
}

// A client seen again on its interface: the common case of every frame.
template <typename T>
void BM_LearnRefresh(benchmark::State &state)
{
	sim::Machine::run_on_cpu(0);
	const std::size_t n = static_cast<std::size_t>(state.range(0));
	T &t = fill<T>(n);
	std::size_t i = 0;
	for (auto _ : state) {
		// Same device and VLAN as in the fill, so the table need not be marked dirty.
		t.learn(i, dev_a, 10);
		if (++i == n)
			i = 0;
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A client roaming to another interface: every learn replaces its entry.
template <typename T>
void BM_LearnMove(benchmark::State &state)
{
	sim::Machine::run_on_cpu(0);
	const std::size_t n = static_cast<std::size_t>(state.range(0));
	T &t = fill<T>(n);
	std::size_t i = 0;
	bool to_b = true;
	for (auto _ : state) {
		t.learn(i, to_b ? dev_b : dev_a, 10);
		// The direction flips only after a full pass: the first moves all clients to dev_b, the
		// next back to dev_a. Each learn thus meets an entry on the other device.
		if (++i == n) {
			i = 0;
			to_b = !to_b;
		}
	}
	// The loop can end in mid-pass, with clients on both devices.
	filled<T>().dirty = true;
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// New clients on top of N; every batch is removed again, untimed, so the
// table stays near N.
template <typename T>
void BM_LearnNew(benchmark::State &state)
{
	sim::Machine::run_on_cpu(0);
	const std::size_t n = static_cast<std::size_t>(state.range(0));
	T &t = fill<T>(n);
	// 8192 for 1000 clients, 125000 for a million; large batches keep the pauses rare.
	const std::size_t batch = std::max<std::size_t>(8192, n / 8);
	// The fill used indexes 0 to n - 1, so counting on from n gives keys the table does not hold.
	std::uint64_t next = n;
	std::size_t in_batch = 0;
	std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 6>>> fresh(batch);
	auto prepare = [&] {
		for (auto &[k, m] : fresh) {
			k = key_of(next++);
			mac_bytes(k, m.data());
		}
	};
	prepare();
	for (auto _ : state) {
		auto &[k, m] = fresh[in_batch];
		t.learn_mac(m.data(), k, dev_b, 10);
		if (++in_batch == batch) {
			state.PauseTiming();
			t.drop_dev_b();
			prepare();
			in_batch = 0;
			state.ResumeTiming();
		}
	}
	// Removes the last, partial batch and leaves b_keys empty for the next run.
	t.drop_dev_b();
	filled<T>().dirty = true;
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

template <typename T>
void register_table()
{
	std::string n = T::name;
	// Lookup, refresh and move can share one fill, as the first two leave the table intact; the
	// move forces a new one for BM_LearnNew.
	for (long clients : {1000L, 100000L, 1000000L}) {
		benchmark::RegisterBenchmark(("BM_MacLookup<" + n + ">").c_str(), BM_Lookup<T>)
			->Arg(clients)
			->Threads(1)
			->Threads(2)
			->Threads(4)
			->Threads(8)
			->UseRealTime();
		benchmark::RegisterBenchmark(("BM_MacLearnRefresh<" + n + ">").c_str(), BM_LearnRefresh<T>)->Arg(clients);
		benchmark::RegisterBenchmark(("BM_MacLearnMove<" + n + ">").c_str(), BM_LearnMove<T>)->Arg(clients);
		benchmark::RegisterBenchmark(("BM_MacLearnNew<" + n + ">").c_str(), BM_LearnNew<T>)->Arg(clients);
	}
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Comes after the flags are parsed, so a mistyped one ends the program before any set-up.
	machine = new sim::Machine(sim::Config{.cpus = bench_cpus});
	zqvbench::load(*machine);
	dev_a = machine->add_device({.name = "phy0-ap0-v10", .mac = {0x06, 0, 0, 0, 0, 1}});
	dev_b = machine->add_device({.name = "phy1-ap0-v10", .mac = {0x06, 0, 0, 0, 0, 2}});
	register_table<ModuleTable>();
	register_table<LockedMap>();
#if ZQV_BENCH_TBB
	register_table<TbbMap>();
#endif
#if ZQV_BENCH_CUCKOO
	register_table<CuckooMap>();
#endif
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// The flush is module code, so it has to run before the unload.
	ZQV(zqv_mac_flush)();
	zqvbench::unload(*machine);
	delete machine;
	return 0;
}
