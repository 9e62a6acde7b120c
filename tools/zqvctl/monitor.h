// SPDX-License-Identifier: GPL-2.0-or-later
// "zqvctl monitor": the module's notifications, one line each, as ip
// monitor prints them ("tunnel add vlan 100 encap vxlan ...", "port del
// wlan1-v100 vlan 100 access", "eth lost up0", "mac learn 02:00:00:00:00:01
// dev wlan1-v100 vlan 100", "mac flush"), or one JSON object per line with
// "object" and "event" first.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "tools/client/client.h"
#include "tools/zqvctl/command.h"

namespace zqvctl {

// The line for one notification, with its newline; empty for a message
// that is none of the module's notifications or not among objects.
std::string event_text(const client::Message &m, unsigned objects, bool json);

// What a run needs of the session: the family's id and its events group.
struct MonitorSource {
	client::Client &client;
	std::uint16_t family;
	std::uint32_t group;
	// The module's count of lost events when the run starts.
	std::uint64_t lost;
	// Called when a read found nothing (only the in-process transport
	// reads without waiting); false ends the run. Unset: the run ends.
	std::function<bool()> idle;
};

// Joins the group and prints events until c.count of them, an interrupt
// (SIGINT, SIGTERM: 0) or a failed read (throws client::Error).
int run_monitor(const Command &c, MonitorSource &src, std::ostream &out, std::ostream &err);

} // namespace zqvctl
