// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's randomness.
#pragma once

#include <cstddef>

#include <linux/types.h>

void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);
