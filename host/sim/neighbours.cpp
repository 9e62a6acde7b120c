// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine's answers to neighbour resolution. The kernel asks
// through neigh_solicit; configured answers are given at once, from within
// the kernel's call, as a fast link would.
#include "host/sim/machine.h"
#include <linux/errno.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>

namespace sim {

// Keeps, by ifindex and address, how the simulated network answers, and applies each change to the
// kernel's entry at once. The setters update neigh_answers_ under lock_ and release it before
// calling the kernel, because neigh_solicit takes the same lock. neigh_solicit counts the request
// and replays the stored answer, if there is one.
int Machine::add_neighbour(std::string_view ip, const std::array<std::uint8_t, 6> &mac,
			   struct net_device *dev)
{
	__be32 addr = ipv4(ip);
	{
		std::lock_guard g(lock_);
		neigh_answers_[{dev->ifindex, (__force u32)addr}] = {dev, true, mac};
	}
	return kern::neigh_machine_update(dev, addr, mac.data(), NUD_REACHABLE);
}

int Machine::set_neighbour_incomplete(std::string_view ip, struct net_device *dev)
{
	__be32 addr = ipv4(ip);
	{
		std::lock_guard g(lock_);
		// Without a stored answer neigh_solicit stays silent, which leaves the entry waiting.
		neigh_answers_.erase({dev->ifindex, (__force u32)addr});
	}
	int err = kern::neigh_machine_update(dev, addr, nullptr, NUD_INCOMPLETE);
	// -ENOENT counts as success: the answer table is already changed and governs later
	// solicitations.
	return err == -ENOENT ? 0 : err;
}

int Machine::set_neighbour_failed(std::string_view ip, struct net_device *dev)
{
	__be32 addr = ipv4(ip);
	{
		std::lock_guard g(lock_);
		// The zero address is a filler; neigh_solicit passes nullptr when reachable is false.
		neigh_answers_[{dev->ifindex, (__force u32)addr}] = {dev, false, {}};
	}
	int err = kern::neigh_machine_update(dev, addr, nullptr, NUD_FAILED);
	return err == -ENOENT ? 0 : err;
}

std::optional<unsigned> Machine::neighbour_state(std::string_view ip, struct net_device *dev) const
{
	__be32 addr = ipv4(ip);
	struct neighbour *n = neigh_lookup(&arp_tbl, &addr, dev);
	if (!n)
		return std::nullopt;
	unsigned state = READ_ONCE(n->nud_state);
	// The lookup took a reference, so the state is read before it is given back.
	neigh_release(n);
	return state;
}

unsigned Machine::solicitations(std::string_view ip, const struct net_device *dev) const
{
	std::lock_guard g(lock_);
	auto it = neigh_asked_.find({dev->ifindex, (__force u32)ipv4(ip)});
	return it == neigh_asked_.end() ? 0 : it->second;
}

void Machine::neigh_solicit(int ifindex, std::uint32_t addr)
{
	// Copied out so that the update below runs without lock_ and without an iterator that another
	// thread could invalidate.
	std::optional<NeighbourAnswer> answer;
	{
		std::lock_guard g(lock_);
		neigh_asked_[{ifindex, addr}]++;
		if (auto it = neigh_answers_.find({ifindex, addr}); it != neigh_answers_.end())
			answer = it->second;
	}
	if (!answer)
		return;
	if (answer->reachable)
		kern::neigh_machine_update(answer->dev, (__force __be32)addr, answer->mac.data(), NUD_REACHABLE);
	else
		kern::neigh_machine_update(answer->dev, (__force __be32)addr, nullptr, NUD_FAILED);
}

void Machine::flush_ip_state()
{
	// Configured answers and solicitation counts are not cleared here, so they still apply
	// afterwards.
	kern::neigh_ifdown(nullptr);
	kern::inet_reset();
}

} // namespace sim
