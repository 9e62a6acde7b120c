// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/client/kernel_transport.h"

namespace client {

KernelTransport::KernelTransport(bool cap_net_admin, std::uint32_t portid, struct net *net)
	: sock_(portid, net, cap_net_admin)
{
	// As the socket transport asks the kernel for them.
	sock_.set_ext_ack(true);
}

int KernelTransport::send(std::span<const std::uint8_t> msg)
{
	int n = sock_.send(msg);
	return n < 0 ? n : 0;
}

std::vector<std::uint8_t> KernelTransport::recv(std::size_t bufsize)
{
	return sock_.recv(bufsize);
}

int KernelTransport::join(std::uint32_t group)
{
	return sock_.add_membership(group);
}

std::uint32_t KernelTransport::port_id() const
{
	return sock_.portid();
}

} // namespace client
