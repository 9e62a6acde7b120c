// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's errno numbers: the generic Linux values, which the C library
// takes from the same header; this one stands in for it on the include path.
#pragma once

#include_next <linux/errno.h>
