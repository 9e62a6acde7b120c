// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/fault.h"

#include <atomic>
#include <mutex>
#include <set>

namespace kern {
namespace {

// Decides when an allocation or a named operation must fail on purpose. The setters store a plan
// and then call rearm, which folds the plans into one flag; should_fail_alloc and should_fail_op
// read that flag first and return without counting while it is false. fault_off clears plans,
// counts and flag together. The mutex guards the set of names and the last failed name; the rest
// is atomic.
std::atomic<bool> armed{false};
std::atomic<unsigned long> alloc_count{0};
std::atomic<unsigned long> fail_at{0};
std::atomic<unsigned long> op_count{0};
std::atomic<unsigned long> fail_op_at{0};
std::atomic<unsigned long> injected{0};
std::atomic<unsigned> kind_mask{0};
std::mutex ops_lock;
std::set<std::string, std::less<>> failing_ops;
std::string failed_op;

void rearm()
{
	// Storing 0 in one plan leaves injection armed while another plan is still set.
	bool any = fail_at.load() != 0 || fail_op_at.load() != 0 || kind_mask.load() != 0;
	{
		std::lock_guard g(ops_lock);
		any = any || !failing_ops.empty();
	}
	armed.store(any);
}

} // namespace

void fault_fail_nth(unsigned long n)
{
	// Counting restarts here, so n is relative to this call.
	alloc_count.store(0);
	fail_at.store(n);
	rearm();
}

void fault_fail_kind(Kind k)
{
	kind_mask.fetch_or(1u << static_cast<unsigned>(k));
	rearm();
}

void fault_fail_op(const std::string &name)
{
	{
		std::lock_guard g(ops_lock);
		failing_ops.insert(name);
	}
	rearm();
}

void fault_fail_nth_op(unsigned long n)
{
	op_count.store(0);
	fail_op_at.store(n);
	rearm();
}

void fault_off()
{
	fail_at.store(0);
	fail_op_at.store(0);
	op_count.store(0);
	kind_mask.store(0);
	alloc_count.store(0);
	injected.store(0);
	{
		std::lock_guard g(ops_lock);
		failing_ops.clear();
		failed_op.clear();
	}
	armed.store(false);
}

unsigned long fault_alloc_count()
{
	return alloc_count.load();
}

unsigned long fault_op_count()
{
	return op_count.load();
}

unsigned long fault_injected()
{
	return injected.load();
}

bool should_fail_alloc(Kind k)
{
	if (!armed.load(std::memory_order_relaxed))
		return false;
	// fetch_add returns the old value, so the first call gets number 1 and a target of 0 means no
	// numbered failure.
	unsigned long n = alloc_count.fetch_add(1) + 1;
	bool fail = (kind_mask.load() & (1u << static_cast<unsigned>(k))) != 0;
	if (!fail && fail_at.load() == n)
		fail = true;
	if (fail)
		injected.fetch_add(1);
	return fail;
}

bool should_fail_op(const char *name)
{
	if (!armed.load(std::memory_order_relaxed))
		return false;
	unsigned long n = op_count.fetch_add(1) + 1;
	bool fail = fail_op_at.load() == n;
	// The lock and the lookup are skipped when the number already matched.
	if (!fail) {
		std::lock_guard g(ops_lock);
		fail = failing_ops.find(std::string_view(name)) != failing_ops.end();
	}
	if (fail) {
		injected.fetch_add(1);
		std::lock_guard g(ops_lock);
		failed_op = name;
	}
	return fail;
}

std::string fault_failed_op()
{
	std::lock_guard g(ops_lock);
	return failed_op;
}

} // namespace kern
