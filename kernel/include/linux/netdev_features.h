// SPDX-License-Identifier: GPL-2.0-or-later
// Offload features of a device; the software paths run with none.
#pragma once

#include <linux/types.h>

typedef u64 netdev_features_t;
