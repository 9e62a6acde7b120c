// SPDX-License-Identifier: GPL-2.0-or-later
// The command-line grammar: from the words after the options to the
// request they stand for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/message.h"

namespace zqvctl {

// help: usage text asked for, printed to stdout with no exchange. config,
// metrics: several exchanges rather than one request.
enum class Output { none, status, tunnels, macs, config, help, metrics };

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
