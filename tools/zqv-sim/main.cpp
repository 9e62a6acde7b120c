// SPDX-License-Identifier: GPL-2.0-or-later
// zqv-sim [-o DIR] SCRIPT: runs a scenario on a simulated machine.
#include <iostream>
#include <string_view>

#include "tools/zqv-sim/zqv_sim.h"

int main(int argc, char **argv)
{
	zqvsim::Options options;
	int i = 1;
	if (argc == 4 && std::string_view(argv[1]) == "-o") {
		options.output_dir = argv[2];
		i = 3;
	}
	if (argc - i != 1) {
		std::cerr << "usage: zqv-sim [-o DIR] SCRIPT\n";
		return 2;
	}
	return zqv_sim_main(argv[i], std::cout, std::cerr, options);
}
