// SPDX-License-Identifier: GPL-2.0-or-later
// Live-object accounting of the kernel layer: every allocation and every
// counted reference, by kind. The simulated machine's fixture asserts that
// all of it is back to zero after the module is unloaded.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kern {

enum class Kind : unsigned {
	kmalloc,     // kzalloc/kmalloc objects
	percpu,      // alloc_percpu areas
	skb,         // sk_buff descriptors
	skb_data,    // sk_buff data buffers (shared by clones)
	dev_ref,     // dev_hold references
	rt_ref,      // route references
	neigh_ref,   // neighbour references
	nl_msg,      // netlink messages
	file,        // open kernel files
	page,        // pages behind sk_buff fragments
	nf_hook,     // registered netfilter hooks
	proc,        // proc entries
	genl_family, // registered generic netlink families
	count_
};

inline constexpr std::size_t kind_count = static_cast<std::size_t>(Kind::count_);

std::string_view kind_name(Kind k);
// Kind by name, or false when there is none.
bool kind_from_name(std::string_view name, Kind *out);

void acct_get(Kind k, long n = 1);
void acct_put(Kind k, long n = 1);
long acct_live(Kind k);

struct Snapshot {
	std::array<long, kind_count> live{};
	bool empty() const;
	// "kmalloc=2 skb=1", only non-zero kinds.
	std::string describe() const;
};

Snapshot acct_snapshot();

// Faults the kernel itself detected (a BUG or WARN); a clean run has none.
void report_bug(const char *what);
long bug_count();
void acct_reset();

} // namespace kern
