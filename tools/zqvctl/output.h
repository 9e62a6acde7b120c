// What the read-only commands print, as text or JSON.
//
// Text: status is one "name: value" line per value; tunnel show prints a
// line per tunnel in the words of "tunnel add" ("vlan 100 encap vxlan
// remote 192.0.2.1 key 100 port 4789"); mac show prints a line per entry
// ("02:00:00:00:00:01 dev zqv-v100 age 2 vlan 100"). Times are in seconds.
// JSON uses the same names: one object for status, an array of objects for
// the dumps. Attributes the reply lacks are left out of both.
#pragma once

#include <ostream>

#include "tools/client/client.h"
#include "tools/zqvctl/command.h"

namespace zqvctl {

// Throws client::Error for a malformed reply or a status without one.
void print_reply(const Command &command, const client::Reply &reply, std::ostream &out);

} // namespace zqvctl
