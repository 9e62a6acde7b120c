// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary frames on the upstream interface; reassembly queues persist
// across inputs.
#include "fuzz/gateway.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zqvfuzz::gateway();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	zqvfuzz::Gateway &g = zqvfuzz::gateway();
	g.m->receive(g.eth, {data, size});
	zqvfuzz::after_input();
	return 0;
}
