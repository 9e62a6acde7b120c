// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary bytes as netlink messages on the control socket.
#include "fuzz/gateway.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zqvfuzz::gateway();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	zqvfuzz::exchange(data, size);
	zqvfuzz::after_input();
	return 0;
}
