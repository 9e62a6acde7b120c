// SPDX-License-Identifier: GPL-2.0-or-later
// What the read-only commands print, as text or JSON.
//
// Text: status is one "name: value" line per value; tunnel show prints a
// line per tunnel in the words of "tunnel add" ("vlan 100 encap vxlan
// remote 192.0.2.1 key 100 port 4789"); mac show prints a line per entry
// ("02:00:00:00:00:01 dev zqv-v100 age 2 vlan 100"). Times are in seconds.
// JSON uses the same names: one object for status, an array of objects for
// the dumps. Text leaves out what the reply lacks; JSON has every key of its
// object in every output, null where the reply sets no value (an attribute
// left out, the upstream "(none)"), so that a key has one type. The encap
// is always a string, an unknown type its decimal number. With pretty,
// JSON is indented by four spaces.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "tools/client/client.h"
#include "tools/zqvctl/command.h"

namespace zqvctl {

// Keys keep the order they were put in.
using Json = nlohmann::ordered_json;

// j as one line, or indented, with a newline.
std::string json_text(const Json &j, bool pretty);

// A LIST_TUNNELS message in the words of "tunnel add", with a newline.
std::string tunnel_words(const client::Attrs &a);
// The messages of a LIST_TUNNELS dump as "tunnel show -j" gives them.
Json tunnels_json(const client::Reply &r);

// Throws client::Error for a malformed reply or a status without one.
void print_reply(const Command &command, const client::Reply &reply, std::ostream &out);

} // namespace zqvctl
