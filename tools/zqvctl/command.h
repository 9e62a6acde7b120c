// The command-line grammar: from the words after the program name to the
// request they stand for.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/client/message.h"

namespace zqvctl {

enum class Output { none, status, tunnels, macs };

struct Command {
	// "tunnel add": what error messages name.
	std::string name;
	bool json = false;
	bool dump = false;
	Output output = Output::none;
	client::Request request;
};

// Throws UsageError, with the usage lines of what was recognised.
Command parse_command(std::span<const std::string_view> args);

} // namespace zqvctl
