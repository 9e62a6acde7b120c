// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/random.h>

#include "kernel/platform.h"

// Draws random bytes from the current host, so a seeded host makes them reproducible.
void get_random_bytes(void *buf, size_t len)
{
	kern::current_host()->random_bytes(buf, len);
}

u32 get_random_u32(void)
{
	u32 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}
