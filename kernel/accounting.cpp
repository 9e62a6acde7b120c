#include "kernel/accounting.h"

#include <atomic>
#include <cstdio>

#include "kernel/printk.h"

namespace kern {
namespace {

constexpr std::array<std::string_view, kind_count> names = {
	"kmalloc", "percpu", "skb", "skb_data", "dev_ref", "rt_ref", "neigh_ref", "nl_msg", "file",
	"page", "nf_hook", "proc", "genl_family",
};

std::array<std::atomic<long>, kind_count> live_counts{};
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
	live_counts[static_cast<std::size_t>(k)].fetch_add(n, std::memory_order_relaxed);
}

void acct_put(Kind k, long n)
{
	long before = live_counts[static_cast<std::size_t>(k)].fetch_sub(n, std::memory_order_relaxed);
	if (before < n) {
		char what[64];
		std::snprintf(what, sizeof(what), "%s released more often than taken",
			      std::string(kind_name(k)).c_str());
		report_bug(what);
	}
}

long acct_live(Kind k)
{
	return live_counts[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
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
	Snapshot s;
	for (std::size_t i = 0; i < kind_count; i++)
		s.live[i] = live_counts[i].load(std::memory_order_relaxed);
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
	for (auto &c : live_counts)
		c.store(0, std::memory_order_relaxed);
	bugs.store(0, std::memory_order_relaxed);
}

} // namespace kern
