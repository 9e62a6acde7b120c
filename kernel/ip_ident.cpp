// IPv4 identification: counters per bucket of a keyed hash of destination,
// source and protocol, so that IDs are not predictable across peers but
// run consecutively towards one. Everything random comes from the machine.
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/inet_private.h"
#include "kernel/ip.h"
#include "kernel/jhash.h"
#include "kernel/jiffies.h"
#include "kernel/random.h"

namespace {

constexpr unsigned idents_size = 2048;

struct Idents {
	std::array<u32, idents_size> ids;
	std::array<u32, idents_size> stamps{};
};

std::mutex ident_lock;
std::unique_ptr<Idents> idents;
std::map<const struct net *, u32> keys;

// A random number below bound (bound > 0).
u32 random_below(u32 bound)
{
	return static_cast<u32>((static_cast<u64>(get_random_u32()) * bound) >> 32);
}

} // namespace

void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	std::lock_guard g(ident_lock);
	if (!idents) {
		idents = std::make_unique<Idents>();
		get_random_bytes(idents->ids.data(), sizeof(idents->ids));
	}
	auto [key, fresh] = keys.try_emplace(net, 0u);
	if (fresh)
		key->second = get_random_u32();
	u32 hash = jhash_3words(iph->daddr, iph->saddr, iph->protocol, key->second);
	u32 bucket = hash % idents_size;

	// A bucket left alone for a while moves ahead by a random amount below
	// the ticks that passed, so its next value is not simply the last + 1.
	u32 now = static_cast<u32>(jiffies);
	u32 old = idents->stamps[bucket];
	u32 delta = 0;
	if (old != now) {
		idents->stamps[bucket] = now;
		delta = random_below(now - old);
	}
	u32 id = idents->ids[bucket] + delta;
	idents->ids[bucket] = id + static_cast<u32>(segs);
	iph->id = htons(static_cast<u16>(id));
}

namespace kern {

void ip_ident_net_exit(struct net *net)
{
	std::lock_guard g(ident_lock);
	keys.erase(net);
}

void ip_ident_reset()
{
	std::lock_guard g(ident_lock);
	keys.clear();
	idents.reset();
}

} // namespace kern
