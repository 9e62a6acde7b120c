// SPDX-License-Identifier: GPL-2.0-or-later
// Teardown of the per-namespace IPv4 state.
#include "kernel/net/ipv4/inet_private.h"
#include <net/ip.h>

namespace kern {

void inet_net_exit(struct net *net)
{
	ipfrag_net_exit(net);
	ip_ident_net_exit(net);
}

void inet_reset()
{
	ipfrag_reset();
	ip_ident_reset();
}

} // namespace kern
