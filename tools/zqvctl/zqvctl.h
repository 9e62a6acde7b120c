// SPDX-License-Identifier: GPL-2.0-or-later
// The whole of zqvctl behind one call, shared by the program, the tests and
// the scenario runner.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "tools/client/transport.h"

namespace zqvctl {

// What the program reads besides netlink: the files of -batch and syncconf,
// its standard input and the module's status view. Tests put their own in.
struct Env {
	// Opens a file for reading; throws client::Error (the path as context)
	// when it cannot.
	std::function<std::unique_ptr<std::istream>(const std::string &path)> open;
	// What "-batch -" and "syncconf -" read.
	std::istream *in = nullptr;
	std::string status_view = "/proc/net/zqv_brel";
	// Whether the module is loaded, asked when its family is not found;
	// unset counts as not loaded.
	std::function<bool()> module_loaded;
	// "monitor" on a transport that reads without waiting: called when a
	// read found no event; false ends the run.
	std::function<bool()> idle;

	// The real files and std::cin.
	static Env host();
};

} // namespace zqvctl

// args: the words after the program name. Returns the exit status: 0, 1 when
// the exchange fails or the module refuses, 2 for a usage error. Nothing is
// sent when the words do not parse.
int zqvctl_main(std::span<const std::string_view> args, client::Transport &transport,
		std::ostream &out, std::ostream &err);
int zqvctl_main(std::span<const std::string_view> args, client::Transport &transport,
		std::ostream &out, std::ostream &err, const zqvctl::Env &env);
