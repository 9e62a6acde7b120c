// SPDX-License-Identifier: GPL-2.0-or-later
// Hooked interfaces: the module's naming rule for access interfaces, the
// LIST_HOOKS dump as "port show" prints it, and what one interface is to
// the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/client/client.h"
#include "tools/zqvctl/output.h"

namespace zqvctl {

// The part of the naming rule a name matches: it starts with "phy" and
// contains "-ap", or starts with "wlan", or starts with "zqv-v".
enum class AccessRule { none, phy_ap, wlan, zqv_v };

struct AccessName {
	AccessRule rule = AccessRule::none;
	// The decimal number after the name's first "-v", when that is all the
	// rest of the name and at most 4094; else 0.
	std::uint16_t vlan = 0;
};

// As the module reads a name.
AccessName access_name(std::string_view ifname);
// The rule in words: "starts with \"wlan\"".
std::string_view rule_text(AccessRule rule);

// A LIST_HOOKS dump: "wlan1-v100 vlan 100 access mtu 1500" lines, or a JSON
// array of {"dev", "vlan", "kind", "mtu"}.
std::string hooks_text(const client::Reply &hooks, bool json, bool pretty);

// What ifname is to the module, from its name, the hooks and the tunnels.
std::string port_info(std::string_view ifname, const client::Reply &hooks,
		      const client::Reply &tunnels, bool json, bool pretty);

} // namespace zqvctl
