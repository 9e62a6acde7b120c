// SPDX-License-Identifier: GPL-2.0-or-later
// "config show": the running configuration as the commands that make it.
//
// Text is one command per line, in an order that applies cleanly to a
// freshly loaded module: the upstream interface, the MAC timeout, the tunnel
// MTU cap, the wired ports, then the tunnels. Ports come before tunnels
// because adding a tunnel hooks the access interfaces of its VLAN by name,
// and a port hooked first is left alone. JSON is one object with the same
// values: {"eth", "mac_timeout", "tunnel_mtu", "ports": [{"dev", "vlan"}],
// "tunnels": [as "tunnel show"]}, eth null when no upstream is set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/client.h"

namespace zqvctl {

struct Port {
	std::string dev;
	std::uint16_t vlan;
	bool operator==(const Port &) const = default;
};

struct Hook {
	std::string dev;
	std::uint16_t vlan;
	// A wired port, rather than an access interface the module hooked.
	bool port;
};

// The hooks listed in the module's status view, in its order: the lines
// "  NAME (vlan N)" and "  NAME (vlan N) [port]" of its "Ingress hooks:"
// section. Throws client::Error with the path as context when the text has
// no such section or a line of it does not parse.
std::vector<Hook> ingress_hooks(std::string_view view, const std::string &path);
// The wired ports among them.
std::vector<Port> wired_ports(std::string_view view, const std::string &path);

// status: the GET_STATUS message; tunnels: the LIST_TUNNELS dump.
std::string config_text(const client::Attrs &status, const client::Reply &tunnels,
			const std::vector<Port> &ports, bool json, bool pretty);

} // namespace zqvctl
