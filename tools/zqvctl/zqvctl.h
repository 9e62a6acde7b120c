// The whole of zqvctl behind one call, shared by the program, the tests and
// the scenario runner.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "tools/client/transport.h"

// args: the words after the program name. Returns the exit status: 0, 1 when
// the exchange fails or the module refuses, 2 for a usage error. Nothing is
// sent when the words do not parse.
int zqvctl_main(std::span<const std::string_view> args, client::Transport &transport,
		std::ostream &out, std::ostream &err);
