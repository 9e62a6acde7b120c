// SPDX-License-Identifier: GPL-2.0-or-later
// The scenario runner behind one call, shared by the program and the tests.
#pragma once

#include <ostream>
#include <string>

namespace zqvsim {

struct Options {
	// Where captures with relative names are written; the script's
	// directory when empty.
	std::string output_dir;
};

} // namespace zqvsim

// Runs the scenario in the file at path on a fresh simulated machine,
// printing the kernel log and each command's output on out. Returns 0; 1
// when something was left behind after the module was unloaded; 2 for an
// error in the script (its message on err).
int zqv_sim_main(const std::string &path, std::ostream &out, std::ostream &err,
		 const zqvsim::Options &options = {});
