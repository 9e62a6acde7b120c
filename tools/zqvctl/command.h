// SPDX-License-Identifier: GPL-2.0-or-later
// The command-line grammar: from the words after the options to the
// request they stand for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/message.h"

namespace zqvctl {

// help: usage text asked for, printed to stdout with no exchange. config:
// several exchanges and the status view rather than one request; metrics:
// several exchanges.
// monitor: notifications read until stopped. hooks: the LIST_HOOKS dump;
// port: what one interface is to the module.
enum class Output { none, status, tunnels, macs, config, help, monitor, hooks, port, metrics };

// What "monitor" prints: a set of these bits (all when none is named).
enum MonitorObject : unsigned {
	monitor_tunnel = 1,
	monitor_port = 2,
	monitor_eth = 4,
	monitor_mac = 8,
	monitor_all = 15,
};

struct Command {
	// "tunnel add": what error messages name.
	std::string name;
	bool json = false;
	bool pretty = false;
	bool dump = false;
	Output output = Output::none;
	client::Request request;
	// For Output::help.
	std::string help;
	// -s: the traffic and drop figures too.
	bool stats = false;
	// For Output::port: the interface asked about.
	std::string ifname;
	// For Output::monitor: MonitorObject bits, and the events to print
	// before stopping (0: no limit).
	unsigned monitor_objects = 0;
	std::uint64_t count = 0;
};

// Throws UsageError, with the usage lines of what was recognised.
Command parse_command(std::span<const std::string_view> args, bool json, bool pretty);

// The words of a batch line: blank-separated, and a word that starts with
// '#' starts a comment.
std::vector<std::string_view> line_words(std::string_view line);

// "help" and the help options, wherever a word may ask for help.
bool is_help(std::string_view word);

// The general usage: printed with a usage error that names no object.
const std::string &general_usage();
// What "zqvctl help" prints: the general usage and every command.
std::string full_help();

} // namespace zqvctl
