// SPDX-License-Identifier: GPL-2.0-or-later
// The client's transport on a user socket of the in-process kernel (the
// simulated machine's), with or without CAP_NET_ADMIN.
#pragma once

#include "kernel/netlink_socket.h"
#include "tools/client/transport.h"

namespace client {

class KernelTransport final : public Transport {
public:
	// portid 0 lets the kernel pick one; net nullptr is the initial
	// namespace.
	explicit KernelTransport(bool cap_net_admin, std::uint32_t portid = 0, struct net *net = nullptr);

	int send(std::span<const std::uint8_t> msg) override;
	// The kernel answers in the sender's context, so a request's replies
	// are queued by the time send returns: empty means none.
	std::vector<std::uint8_t> recv(std::size_t bufsize) override;
	std::uint32_t port_id() const override;
	int join(std::uint32_t group) override;

private:
	kern::NetlinkSocket sock_;
};

} // namespace client
