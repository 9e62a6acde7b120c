// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine's IPv4 addresses and routes.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "host/sim/machine.h"
#include <linux/netdevice.h>
#include <net/route.h>

namespace sim {

namespace {

// Parses dotted text into addresses and prefixes and passes them to the kernel layer's address and
// route functions. Malformed text throws before the kernel is called, while the kernel's own
// result is returned unchanged. A null namespace selects init_net.
struct Prefix {
	__be32 addr;
	unsigned plen;
};

Prefix parse_prefix(std::string_view text)
{
	size_t slash = text.find('/');
	if (slash == std::string_view::npos)
		throw std::invalid_argument("not a prefix: " + std::string(text));
	unsigned plen = static_cast<unsigned>(std::stoul(std::string(text.substr(slash + 1))));
	if (plen > 32)
		throw std::invalid_argument("prefix length over 32: " + std::string(text));
	return {Machine::ipv4(text.substr(0, slash)), plen};
}

} // namespace

__be32 Machine::ipv4(std::string_view dotted)
{
	if (dotted.empty())
		return 0;
	std::uint8_t b[4];
	unsigned n = 0;
	size_t i = 0;
	while (n < 4) {
		size_t end = dotted.find('.', i);
		std::string part(dotted.substr(i, end == std::string_view::npos ? end : end - i));
		// Checking length and digits first keeps signs, spaces and overflow away from stoul.
		if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
			break;
		unsigned v = static_cast<unsigned>(std::stoul(part));
		if (v > 255)
			break;
		b[n++] = static_cast<std::uint8_t>(v);
		if (end == std::string_view::npos)
			break;
		i = end + 1;
	}
	// Four parsed parts are not enough: "1.2.3.4.5" also fills b, but its four dots reject it.
	if (n != 4 || std::count(dotted.begin(), dotted.end(), '.') != 3)
		throw std::invalid_argument("not an IPv4 address: " + std::string(dotted));
	__be32 out;
	std::memcpy(&out, b, 4);
	return out;
}

int Machine::add_address(struct net_device *dev, std::string_view cidr)
{
	Prefix p = parse_prefix(cidr);
	return kern::addr_add(dev, p.addr, static_cast<u8>(p.plen));
}

int Machine::add_route(std::string_view prefix, std::string_view gw, struct net_device *dev,
		       std::string_view src, unsigned int mtu, struct net *ns)
{
	Prefix p = parse_prefix(prefix);
	kern::RouteEntry r;
	r.dst = p.addr;
	r.plen = static_cast<u8>(p.plen);
	r.gw = ipv4(gw);
	r.dev = dev;
	r.src = ipv4(src);
	r.mtu = mtu;
	return kern::route_add(ns ? ns : &init_net, r);
}

int Machine::delete_route(std::string_view prefix, struct net *ns)
{
	Prefix p = parse_prefix(prefix);
	return kern::route_del(ns ? ns : &init_net, p.addr, static_cast<u8>(p.plen));
}

} // namespace sim
