// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel time values: nanoseconds, of whichever clock the holder says.
#pragma once

#include <linux/types.h>

typedef s64 ktime_t;
