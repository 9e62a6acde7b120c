// Arbitrary frames on access interfaces: the first byte picks the interface
// (one of every tunnel type, and a port).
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
	g.m->receive(g.access[data[0] % g.access.size()], {data + 1, size - 1});
	zqvfuzz::after_input();
	return 0;
}
