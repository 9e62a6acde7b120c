// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 addresses of devices.
#pragma once

#include <linux/netdevice.h>
#include <linux/types.h>

// The device of net that has addr as one of its addresses, or NULL; with a
// reference when devref, else to be used under RCU or RTNL only.
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
