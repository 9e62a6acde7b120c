// SPDX-License-Identifier: GPL-2.0-or-later
// "metrics": the module's figures in the Prometheus text exposition format,
// for a scrape or for node-exporter's textfile collector.
//
// Names start with zqv_brel_, counters end in _total, sizes are in bytes
// and times in seconds. Module-wide figures come from GET_STATUS, the
// per-tunnel ones from LIST_TUNNELS with the labels vlan and encap, and
// DUMP_MACS gives only a count of clients per VLAN: a series per client
// would grow without bound. A figure the module does not send (an older
// one) is left out, and so is a family without a sample.
#pragma once

#include <string>

#include "tools/client/client.h"

namespace zqvctl {

// status: the GET_STATUS message; tunnels and macs: the dumps. Throws
// client::Error for a malformed reply.
std::string metrics_text(const client::Attrs &status, const client::Reply &tunnels,
			 const client::Reply &macs);

// What is printed instead when the module could not be read: zqv_brel_up 0,
// so that a collector does not go on serving the last figures.
std::string metrics_down_text();

} // namespace zqvctl
