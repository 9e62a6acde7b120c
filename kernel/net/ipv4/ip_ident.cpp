// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 identification: counters per bucket of a keyed hash of destination,
// source and protocol, so that IDs are not predictable across peers but
// run consecutively towards one. Everything random comes from the machine.
#include <array>
#include <mutex>

#include "kernel/net/ipv4/inet_private.h"
#include <net/ip.h>
#include <linux/jhash.h>
#include <linux/jiffies.h>
#include <linux/netdevice.h>
#include <linux/random.h>

namespace {

constexpr unsigned idents_size = 2048;

// Lock-free per bucket, as every transmitting CPU takes identifiers.
struct Idents {
	std::array<std::atomic<u32>, idents_size> ids;
	std::array<std::atomic<u32>, idents_size> stamps;
};

std::mutex setup_lock;
std::atomic<Idents *> idents{nullptr};

// A random number below bound (bound > 0).
u32 random_below(u32 bound)
{
	return static_cast<u32>((static_cast<u64>(get_random_u32()) * bound) >> 32);
}

Idents *table()
{
	Idents *t = idents.load(std::memory_order_acquire);
	if (likely(t))
		return t;
	std::lock_guard g(setup_lock);
	t = idents.load(std::memory_order_relaxed);
	if (!t) {
		t = new Idents();
		std::array<u32, idents_size> start;
		get_random_bytes(start.data(), sizeof(start));
		for (unsigned i = 0; i < idents_size; i++)
			t->ids[i].store(start[i], std::memory_order_relaxed);
		idents.store(t, std::memory_order_release);
	}
	return t;
}

u32 net_key(struct net *net)
{
	constexpr u64 chosen = 1ULL << 32;
	u64 key = __atomic_load_n(&net->ip_ident_key, __ATOMIC_RELAXED);
	if (likely(key))
		return static_cast<u32>(key);
	u64 fresh = chosen | get_random_u32();
	if (__atomic_compare_exchange_n(&net->ip_ident_key, &key, fresh, false, __ATOMIC_RELAXED,
					__ATOMIC_RELAXED))
		return static_cast<u32>(fresh);
	return static_cast<u32>(key);
}

} // namespace

void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	Idents *t = table();
	u32 hash = jhash_3words((__force u32)iph->daddr, (__force u32)iph->saddr, iph->protocol, net_key(net));
	u32 bucket = hash % idents_size;

	// A bucket left alone for a while moves ahead by a random amount below
	// the ticks that passed, so its next value is not simply the last + 1.
	u32 now = static_cast<u32>(jiffies);
	u32 old = t->stamps[bucket].load(std::memory_order_relaxed);
	u32 delta = 0;
	if (old != now && t->stamps[bucket].compare_exchange_strong(old, now, std::memory_order_relaxed))
		delta = random_below(now - old);
	u32 id = t->ids[bucket].fetch_add(static_cast<u32>(segs) + delta, std::memory_order_relaxed) + delta;
	iph->id = htons(static_cast<u16>(id));
}

namespace kern {

// The key lives in the namespace and goes with it.
void ip_ident_net_exit(struct net *)
{
}

void ip_ident_reset()
{
	std::lock_guard g(setup_lock);
	delete idents.exchange(nullptr);
	__atomic_store_n(&init_net.ip_ident_key, 0, __ATOMIC_RELAXED);
}

} // namespace kern
