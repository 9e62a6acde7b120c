// SPDX-License-Identifier: GPL-2.0-or-later
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/client/socket_transport.h"
#include "tools/zqvctl/zqvctl.h"

int main(int argc, char **argv)
{
	// Skips the program name. The views point into argv, which stays valid until the program ends.
	std::vector<std::string_view> args(argv + 1, argv + argc);
	client::SocketTransport transport;
	return zqvctl_main(args, transport, std::cout, std::cerr);
}
