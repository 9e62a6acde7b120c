// SPDX-License-Identifier: GPL-2.0-or-later
// The gateway every fuzz target drives: one simulated machine for the whole
// process, the module loaded once and configured with a tunnel of every
// type, a port, learned clients and small MTUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/sim/machine.h"
#include "kernel/netlink_socket.h"

namespace zqvfuzz {

struct Gateway {
	sim::Machine *m;
	kern::NetlinkSocket *ctl;
	int family;
	struct net_device *eth;
	// VLAN mode, VXLAN, SoftGRE keyed, SoftGRE tagged, GRE over UDP, a port.
	std::vector<struct net_device *> access;
};

// Built on first use; aborts if the gateway cannot be set up.
Gateway &gateway();

// After every input: aborts when the kernel layer saw a bug; drops what the
// devices sent and lets a little time pass so that queues expire.
void after_input();

// A request through the control socket; replies are read and dropped.
void exchange(const std::uint8_t *data, std::size_t size);

} // namespace zqvfuzz
