// SPDX-License-Identifier: GPL-2.0-or-later
// Per-namespace IPv4 state kept by the kernel layer's own files; not for
// module code.
#pragma once

struct net;

namespace kern {

void ip_ident_net_exit(struct net *net);
void ip_ident_reset();
void ipfrag_net_exit(struct net *net);
void ipfrag_reset();

} // namespace kern
