// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/accounting.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <linux/compiler.h>
#include <linux/printk.h>

namespace kern {
namespace {

constexpr std::array<std::string_view, kind_count> names = {
	"kmalloc", "percpu", "skb", "skb_data", "dev_ref", "rt_ref", "neigh_ref", "nl_msg", "file",
	"page", "nf_hook", "proc", "genl_family",
};

// Each thread counts in its own cache line, so that the data path's gets
// and puts are plain stores that no other CPU contends for; readers add
// all slots up. Only the owner writes a slot while it is in use, so the
// relaxed load-and-store cannot lose an update.
struct alignas(64) Slot {
	std::array<std::atomic<long>, kind_count> counts{};
};

struct Registry {
	std::mutex lock;
	std::vector<Slot *> slots; // in use, and free for the next thread
	std::vector<Slot *> spare;
	// What exited threads counted, and counts of threads that have no
	// slot any more (their own thread_local teardown).
	std::array<std::atomic<long>, kind_count> retired{};
};

// Immortal: threads may count on their way out after static teardown.
Registry &registry()
{
	static Registry *r = new Registry;
	return *r;
}

thread_local Slot *my_slot;
thread_local bool slot_gone;

// Hands the slot back, its counts folded into retired, when the thread ends.
struct SlotOwner {
	~SlotOwner()
	{
		Registry &r = registry();
		std::lock_guard g(r.lock);
		for (std::size_t i = 0; i < kind_count; i++)
			r.retired[i].fetch_add(my_slot->counts[i].exchange(0, std::memory_order_relaxed),
					       std::memory_order_relaxed);
		r.spare.push_back(my_slot);
		my_slot = nullptr;
		slot_gone = true;
	}
};

Slot *attach_slot()
{
	if (slot_gone)
		return nullptr;
	thread_local SlotOwner owner;
	Registry &r = registry();
	std::lock_guard g(r.lock);
	if (!r.spare.empty()) {
		my_slot = r.spare.back();
		r.spare.pop_back();
	} else {
		my_slot = new Slot;
		r.slots.push_back(my_slot);
	}
	return my_slot;
}

// Exact once the threads that count have stopped; while they run, a sum of
// values each read at its own moment.
long total_locked(Registry &r, std::size_t i)
{
	long sum = r.retired[i].load(std::memory_order_relaxed);
	for (Slot *s : r.slots)
		sum += s->counts[i].load(std::memory_order_relaxed);
	return sum;
}

long total(std::size_t i)
{
	Registry &r = registry();
	std::lock_guard g(r.lock);
	return total_locked(r, i);
}

__attribute__((noinline)) long add_slow(std::size_t i, long n)
{
	if (Slot *s = attach_slot()) {
		long now = s->counts[i].load(std::memory_order_relaxed) + n;
		s->counts[i].store(now, std::memory_order_relaxed);
		return now;
	}
	return registry().retired[i].fetch_add(n, std::memory_order_relaxed) + n;
}

// Returns the thread's count of kind i after adding n.
inline long add(std::size_t i, long n)
{
	Slot *s = my_slot;
	if (unlikely(!s))
		return add_slow(i, n);
	std::atomic<long> &c = s->counts[i];
	long now = c.load(std::memory_order_relaxed) + n;
	c.store(now, std::memory_order_relaxed);
	return now;
}

std::atomic<long> bugs{0};

} // namespace

std::string_view kind_name(Kind k)
{
	return names[static_cast<std::size_t>(k)];
}

bool kind_from_name(std::string_view name, Kind *out)
{
	for (std::size_t i = 0; i < kind_count; i++) {
		if (names[i] == name) {
			*out = static_cast<Kind>(i);
			return true;
		}
	}
	return false;
}

void acct_get(Kind k, long n)
{
	add(static_cast<std::size_t>(k), n);
}

static __attribute__((noinline)) void check_released(Kind k)
{
	if (total(static_cast<std::size_t>(k)) >= 0)
		return;
	char what[64];
	std::snprintf(what, sizeof(what), "%s released more often than taken",
		      std::string(kind_name(k)).c_str());
	report_bug(what);
}

void acct_put(Kind k, long n)
{
	// A thread may release what others took; only when its own count goes
	// below zero is the sum worth looking at.
	if (unlikely(add(static_cast<std::size_t>(k), -n) < 0))
		check_released(k);
}

long acct_live(Kind k)
{
	return total(static_cast<std::size_t>(k));
}

bool Snapshot::empty() const
{
	for (long v : live)
		if (v != 0)
			return false;
	return true;
}

std::string Snapshot::describe() const
{
	std::string out;
	for (std::size_t i = 0; i < kind_count; i++) {
		if (live[i] == 0)
			continue;
		if (!out.empty())
			out += ' ';
		out += names[i];
		out += '=';
		out += std::to_string(live[i]);
	}
	return out.empty() ? "none" : out;
}

Snapshot acct_snapshot()
{
	Registry &r = registry();
	std::lock_guard g(r.lock);
	Snapshot s;
	for (std::size_t i = 0; i < kind_count; i++)
		s.live[i] = total_locked(r, i);
	return s;
}

void report_bug(const char *what)
{
	bugs.fetch_add(1, std::memory_order_relaxed);
	printk(KERN_ERR "BUG: %s\n", what);
}

long bug_count()
{
	return bugs.load(std::memory_order_relaxed);
}

void acct_reset()
{
	Registry &r = registry();
	std::lock_guard g(r.lock);
	for (Slot *s : r.slots)
		for (auto &c : s->counts)
			c.store(0, std::memory_order_relaxed);
	for (auto &c : r.retired)
		c.store(0, std::memory_order_relaxed);
	bugs.store(0, std::memory_order_relaxed);
}

} // namespace kern
