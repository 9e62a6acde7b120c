// SPDX-License-Identifier: GPL-2.0-or-later
// Capabilities a sender may hold.
#pragma once

#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_SYS_ADMIN 21
