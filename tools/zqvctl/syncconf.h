// SPDX-License-Identifier: GPL-2.0-or-later
// "syncconf FILE": make the running gateway what a file in the format of
// "config show" describes, with the fewest commands.
//
// The file is read whole first: each line must be one of the commands that
// configure (eth set, mac timeout, mtu set, port add, tunnel add), or
// nothing is sent. What is already as the file says gets no command: an
// unchanged VLAN keeps its tunnel record, its hooks and its MAC entries. A
// changed tunnel is added again, which replaces its record in place and
// leaves the VLAN's hooks and MAC entries alone; deleting it first would
// unhook its access interfaces. A setting the file leaves out stays as it
// is: no command clears the upstream binding, and a fresh module's MTU cap
// comes from its load parameters, which zqvctl cannot see.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/client.h"
#include "tools/zqvctl/args.h"
#include "tools/zqvctl/config.h"

namespace zqvctl {

// A tunnel as the module holds it: what the module fills in by default is
// filled in, and zero stands for absent, as LIST_TUNNELS leaves it out.
struct Tunnel {
	std::uint16_t vlan = 0;
	std::uint8_t encap = 0;
	// Host order.
	std::uint32_t remote = 0;
	std::uint32_t local = 0;
	std::uint32_t key = 0;
	std::uint16_t port = 0;
	bool operator==(const Tunnel &) const = default;

	// The words of "tunnel add", as "config show" writes them.
	std::string words() const;
};

// A value of the file and the line that set it.
template <typename T> struct Lined {
	T value;
	unsigned long line;
};

struct WantedConfig {
	std::optional<Lined<std::string>> eth;
	std::optional<Lined<std::uint32_t>> mac_timeout;
	std::optional<Lined<std::uint32_t>> tunnel_mtu;
	// In the file's order.
	std::vector<Lined<Port>> ports;
	// The last line for a VLAN wins, as a second add replaces the first.
	std::map<std::uint16_t, Lined<Tunnel>> tunnels;
};

struct RunningConfig {
	// The bound upstream, or the one the module waits for; nullopt for none.
	std::optional<std::string> eth;
	std::uint32_t mac_timeout = 0;
	std::uint32_t tunnel_mtu = 0;
	std::vector<Hook> hooks;
	std::vector<Tunnel> tunnels;
};

// A line of the file that is not a configuration command.
class LineError : public UsageError {
public:
	LineError(unsigned long line, const UsageError &e) : UsageError(e), line(line) {}
	const unsigned long line;
};

// Throws LineError for the first line that does not parse, and
// client::Error (the name as context) when the stream fails.
WantedConfig read_config(std::istream &in, const std::string &name);

// status: the GET_STATUS message; tunnels: the LIST_TUNNELS dump.
RunningConfig running_config(const client::Attrs &status, const client::Reply &tunnels,
			     std::vector<Hook> hooks);

// One command to send, in the words of a batch line; line is the line of
// the file it carries out, 0 for one the file asks for by leaving
// something out or moving it (a "port del", a "tunnel del").
struct Change {
	std::string words;
	unsigned long line;
};

// In an order where each command is valid after those before it: wired
// ports go before the upstream moves onto them and are added after it
// moves off; tunnels are deleted before the ports that take over their
// access interfaces, and added after the ports that their VLAN's access
// names would otherwise hook first.
std::vector<Change> sync_changes(const RunningConfig &running, const WantedConfig &wanted);

// The words after "syncconf".
struct SyncArgs {
	std::string file;
	bool dry_run = false;
	bool help = false;
};

// Throws UsageError with the usage line.
SyncArgs parse_sync_args(std::span<const std::string_view> args);
const std::string &sync_usage();

} // namespace zqvctl
