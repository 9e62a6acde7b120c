// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary frames on access interfaces: the first byte picks the interface
// (one of every tunnel type, and a port); with its top bit set, the next two
// give a segment size (at least 256) and the frame arrives as a merged (GSO)
// TCP packet.
#include <algorithm>

#include "fuzz/gateway.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zqvfuzz::gateway();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	zqvfuzz::Gateway &g = zqvfuzz::gateway();
	struct net_device *dev = g.access[(data[0] & 0x7f) % g.access.size()];
	if (data[0] & 0x80) {
		if (size < 3)
			return 0;
		// At least 256, as a smaller one only makes inputs slow.
		unsigned int mss = std::max(256u, static_cast<unsigned int>(data[1] << 8 | data[2]));
		g.m->receive_gso(dev, {data + 3, size - 3}, mss);
	} else {
		g.m->receive(dev, {data + 1, size - 1});
	}
	zqvfuzz::after_input();
	return 0;
}
